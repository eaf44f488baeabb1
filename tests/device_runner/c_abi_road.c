/* A C caller of libvexo_rqx with its own declarations of the records: results come back
 * by value through a caller-supplied area, buffer records travel among the variable
 * arguments. */
#include "c_abi_road.h"

/* These layouts are declared in this file, not taken from the library's headers, and the records
   cross each call by value. */
typedef struct ResultInfo {
    float totalTimeUs;
    int32_t status;
    uint32_t modelId;
    const char* sessionId;
} ResultInfo;

typedef struct VoidData {
    uint32_t count;
    void* data;
    const char* dtype;
} VoidData;

typedef struct CharData {
    uint64_t reserved;
    const char* data;
} CharData;

typedef struct SessionConfig {
    CharData ip;
    CharData port;
} SessionConfig;

typedef struct DataCount {
    uint32_t inputNum;
    uint32_t outputNum;
} DataCount;

ResultInfo CreateSessionOnLumera(SessionConfig config);
ResultInfo CloseSessionOnLumera(const char* sessionId);
ResultInfo LoadModelOnLumera(CharData modelPath, const char* sessionId);
ResultInfo RunModelOnLumera(CharData summaryPath, uint32_t modelId, const char* sessionId, int32_t iterations,
                            DataCount counts, ...);

/* Copies a result into the header's CAbiStep, whose plain fields C++ tests can read. */
static CAbiStep Step(ResultInfo r)
{
    CAbiStep s = {r.totalTimeUs, r.status, r.modelId, r.sessionId};
    return s;
}

void RunCAbiRoad(const char* modelPath, const char* summaryPath, const float* in0, float* out0, const uint16_t* in1,
                 uint16_t* out1, CAbiRoad* road)
{
    SessionConfig config = {{0xDEADBEEFu, "10.1.2.3"}, {0xDEADBEEFu, "8000"}};
    CharData model = {0, modelPath};
    CharData summary = {0, summaryPath};
    /* Two inputs and two outputs, matching the four buffer records passed last to
       RunModelOnLumera. */
    DataCount counts = {2, 2};
    /* Each buffer record is an element count, a pointer and a dtype name; the inputs are passed
       first, then the outputs. */
    VoidData a = {10, (void*)in0, "float"};
    VoidData b = {10, (void*)in1, "float16"};
    VoidData c = {10, out0, "float"};
    VoidData d = {10, out1, "float16"};

    /* The four calls run in order without early exit: the load and run use the ids returned by the
       earlier steps. Every step is recorded, even after a failure. */
    road->create = Step(CreateSessionOnLumera(config));
    road->load = Step(LoadModelOnLumera(model, road->create.sessionId));
    /* The run is asked for 3 iterations, with the float and float16 buffers given as variable
       arguments. */
    road->run = Step(RunModelOnLumera(summary, road->load.modelId, road->create.sessionId, 3, counts, a, b, c, d));
    road->close = Step(CloseSessionOnLumera(road->create.sessionId));
}
