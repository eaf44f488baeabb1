/* What the C caller saw, in plain fields both languages read alike. */
#ifndef VEXO_TESTS_C_ABI_ROAD_H
#define VEXO_TESTS_C_ABI_ROAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CAbiStep {
    float totalTimeUs;
    int status;
    unsigned modelId;
    const char* sessionId;
} CAbiStep;

typedef struct CAbiRoad {
    CAbiStep create, load, run, close;
} CAbiRoad;

/* Create, load, run with a float and a float16 input, close: all from C. */
void RunCAbiRoad(const char* modelPath, const char* summaryPath, const float* in0, float* out0, const uint16_t* in1,
                 uint16_t* out1, CAbiRoad* road);

#ifdef __cplusplus
}
#endif

#endif /* VEXO_TESTS_C_ABI_ROAD_H */
