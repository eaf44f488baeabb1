// The device switch of the functors that take a device id. Only a normal return puts the
// caller's device back: a failure after the switch leaves the requested device current,
// which callers of these functors rely on to inspect it. If the work throws (Thrust does on
// CUDA failures) the destructor still restores.
//
//   DeviceSwitch sw(deviceId);
//   if (sw.Status() != 0) return sw.Status();
//   int ret = Work();
//   if (ret != 0) return sw.Fail(ret);
//   return sw.Finish();
#ifndef VEXO_STANDALONE_DEVICE_SWITCH_H
#define VEXO_STANDALONE_DEVICE_SWITCH_H

#include <cuda_runtime.h>

namespace vexo_standalone {

class DeviceSwitch {
public:
    explicit DeviceSwitch(int deviceId)
    {
        if (deviceId < 0) {
            return;
        }
        status_ = static_cast<int>(cudaGetDevice(&previous_));
        if (status_ != 0) {
            return;
        }
        status_ = static_cast<int>(cudaSetDevice(deviceId));
        armed_ = status_ == 0;
    }
    ~DeviceSwitch()
    {
        if (armed_) {
            (void)cudaSetDevice(previous_);
        }
    }
    DeviceSwitch(const DeviceSwitch&) = delete;
    DeviceSwitch& operator=(const DeviceSwitch&) = delete;

    // The CUDA error of the query or the switch; nothing may run when it is not 0.
    int Status() const { return status_; }

    // The work failed: keep the requested device and hand the status back.
    int Fail(int status)
    {
        armed_ = false;
        return status;
    }

    // The work succeeded: restore the caller's device; its error is the result.
    int Finish()
    {
        if (!armed_) {
            return 0;
        }
        armed_ = false;
        return static_cast<int>(cudaSetDevice(previous_));
    }

private:
    int previous_ = 0;
    int status_ = 0;
    bool armed_ = false;
};

}  // namespace vexo_standalone

#endif  // VEXO_STANDALONE_DEVICE_SWITCH_H
