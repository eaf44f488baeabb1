// Outside operator kernels bind to the weight, NUQ, retraining and balancer functors by
// their mangled names: each explicit instantiation must be found in libvexo_tfops.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// The test passes only if each mangled name in the list resolves in the already loaded library. A
// missing or renamed instantiation fails one expectation that prints the name, and the other names
// are still checked.
TEST(WeightFunctorExports, EveryInstantiationIsFoundByName)
{
    // With RTLD_NOLOAD, dlopen returns a handle only when the library is already mapped into this
    // process; it never loads it. A null result means the library is not loaded here, and the test
    // stops with dlerror's reason.
    void* lib = dlopen("libvexo_tfops.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Each name encodes the namespace, the struct, the device tag and element type, and the
    // parameter list. The _ZNK prefix marks a const member function. Dropping const from an
    // operator(), changing a parameter type or moving a struct to another namespace changes the
    // name, and the lookup fails. Names split over two source lines are joined by literal
    // concatenation into one symbol. Some entries exist only for ThreadPoolDevice, and the batch
    // counters also have double instantiations.
    const char* const names[] = {
        "_ZN8VexoTfOp12ClipAndQuantIfEEvRSt6vectorIT_SaIS2_EEPKfPKiiji",
        "_ZN8VexoTfOp13FuseScaleWCpuENS_23RetrainWeightQuantParamENS_7BnParamEPf",
        "_ZN8VexoTfOp18TransparentFunctorIN4util9GpuDeviceEhEclEPKhPhi",
        "_ZN8VexoTfOp20StoreClusterAndScaleIfEEvRNS_19WeightNuqQuantParamERSt6vectorIT_SaIS4_EEPfPKi",
        "_ZN8VexoTfOp22TransparentInternelGpuIhEEiPKT_PS1_i",
        "_ZNK17DMQBalancerKernel11DMQBalancerIN4util16ThreadPoolDeviceEfEclEPKfS5_RNS_16DMQBalancerParamEPf",
        "_ZNK17DMQBalancerKernel11DMQBalancerIN4util9GpuDeviceEfEclEPKfS5_RNS_16DMQBalancerParamEPf",
        "_ZNK8VexoTfOp10ClipRecordIN4util16ThreadPoolDeviceEfEclEPfS4_RfS5_",
        "_ZNK8VexoTfOp10ClipRecordIN4util9GpuDeviceEfEclEPfS4_RfS5_",
        "_ZNK8VexoTfOp10FindMaxMinIN4util16ThreadPoolDeviceEfEclEiPKfNS_16WeightQuantParamE",
        "_ZNK8VexoTfOp10FindMaxMinIN4util9GpuDeviceEfEclEiPKfNS_16WeightQuantParamE",
        "_ZNK8VexoTfOp10NuqFunctorIN4util16ThreadPoolDeviceEfEclEPfiNS_19WeightNuqQuantParamERN10VexoCommon11"
        "ThrustParamIfEE",
        "_ZNK8VexoTfOp10UlqFunctorIN4util16ThreadPoolDeviceEfEclENS_5InputIfEENS_6OutputIfEEi",
        "_ZNK8VexoTfOp10UlqFunctorIN4util9GpuDeviceEfEclENS_5InputIfEENS_6OutputIfEEi",
        "_ZNK8VexoTfOp11GetBatchNumIN4util16ThreadPoolDeviceEdEclERKdRi",
        "_ZNK8VexoTfOp11GetBatchNumIN4util16ThreadPoolDeviceEfEclERKfRi",
        "_ZNK8VexoTfOp11GetBatchNumIN4util9GpuDeviceEdEclERKdRi",
        "_ZNK8VexoTfOp11GetBatchNumIN4util9GpuDeviceEfEclERKfRi",
        "_ZNK8VexoTfOp12ProcessScaleIN4util16ThreadPoolDeviceEfEclEPKfPfPiib",
        "_ZNK8VexoTfOp12ProcessScaleIN4util9GpuDeviceEfEclEPKfPfPiib",
        "_ZNK8VexoTfOp12ScaleArqInitIN4util16ThreadPoolDeviceEfEclEiPKfPfS6_N10VexoCommon14WeightUlqParamE",
        "_ZNK8VexoTfOp12ScaleArqInitIN4util9GpuDeviceEfEclEiPKfPfS6_N10VexoCommon14WeightUlqParamE",
        "_ZNK8VexoTfOp13ClipCalculateIN4util16ThreadPoolDeviceEfEclEPKfPKiPfS8_i",
        "_ZNK8VexoTfOp13ClipCalculateIN4util9GpuDeviceEfEclEPKfPKiPfS8_i",
        "_ZNK8VexoTfOp14CopyDataToHostIN4util16ThreadPoolDeviceEfEclENS_16DataQuantFactorsE",
        "_ZNK8VexoTfOp14CopyDataToHostIN4util16ThreadPoolDeviceEfEclENS_21RetrainDataQuantParamENS_23RetrainW"
        "eightQuantParamENS_7BnParamEPfS7_",
        "_ZNK8VexoTfOp14CopyDataToHostIN4util9GpuDeviceEfEclENS_16DataQuantFactorsE",
        "_ZNK8VexoTfOp14CopyDataToHostIN4util9GpuDeviceEfEclENS_21RetrainDataQuantParamENS_23RetrainWeightQua"
        "ntParamENS_7BnParamEPfS7_",
        "_ZNK8VexoTfOp14UpdateBatchNumIN4util16ThreadPoolDeviceEdEclERd",
        "_ZNK8VexoTfOp14UpdateBatchNumIN4util16ThreadPoolDeviceEfEclERf",
        "_ZNK8VexoTfOp14UpdateBatchNumIN4util9GpuDeviceEdEclERd",
        "_ZNK8VexoTfOp14UpdateBatchNumIN4util9GpuDeviceEfEclERf",
        "_ZNK8VexoTfOp15ArqQuantFunctorIN4util16ThreadPoolDeviceEfEclEN10VexoCommon5InputIfEENS4_6OutputIfEEi",
        "_ZNK8VexoTfOp15ArqQuantFunctorIN4util9GpuDeviceEfEclEN10VexoCommon5InputIfEENS4_6OutputIfEEi",
        "_ZNK8VexoTfOp16ClipCheckFunctorIN4util16ThreadPoolDeviceEfEclEPfS4_RfS5_b",
        "_ZNK8VexoTfOp16ClipCheckFunctorIN4util9GpuDeviceEfEclEPfS4_RfS5_b",
        "_ZNK8VexoTfOp16FakeQuantWithNuqIN4util16ThreadPoolDeviceEfEclENS_19WeightNuqQuantParamEPKfPfi",
        "_ZNK8VexoTfOp17IdentityWeightNuqIN4util16ThreadPoolDeviceEfEclEPKfPfi",
        "_ZNK8VexoTfOp19IdentityScaleOffsetIN4util16ThreadPoolDeviceEfEclENS_16WeightQuantParamE",
        "_ZNK8VexoTfOp19IdentityScaleOffsetIN4util9GpuDeviceEfEclENS_16WeightQuantParamE",
        "_ZNK8VexoTfOp19WtsFakeQuantFunctorIN4util16ThreadPoolDeviceEfEclEN10VexoCommon5InputIfEEPfPKfib",
        "_ZNK8VexoTfOp19WtsFakeQuantFunctorIN4util9GpuDeviceEfEclEN10VexoCommon5InputIfEEPfPKfib",
        "_ZNK8VexoTfOp22IdentityScaleOffsetNuqIN4util16ThreadPoolDeviceEfEclENS_19WeightNuqQuantParamE",
        "_ZNK8VexoTfOp7RestoreIN4util16ThreadPoolDeviceEfEclEPfSt6vectorIfSaIfEEPKfPKiij",
    };
    // EXPECT rather than ASSERT, so one run reports every missing symbol rather than only the
    // first.
    for (const char* name : names) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // Balances the reference count that the successful dlopen added to the handle.
    dlclose(lib);
}

}  // namespace
