/* The front end's view of ARQ: plain C with its own declarations of the records. */
#include <stdbool.h>
#include <stdio.h>

/* The three records are declared here in C, apart from the library's own headers, and are passed
   to ArqQuantFloatPython by value. */
typedef struct { unsigned int numBits; bool channelWise; bool withOffset; } ArqParam;
typedef struct { unsigned int length; float* data; } FloatData;
typedef struct { unsigned int length; int* data; } IntData;

int ArqQuantFloatPython(float* data, unsigned int length, ArqParam param, FloatData scale, IntData offset);

int ArqFromC(void)
{
    float weights[8] = {-1.0f, -0.5f, 0.25f, 1.0f, 2.0f, -4.0f, 0.125f, 3.0f};
    float scale[2] = {0};
    int offset[2] = {0};
    /* 8 bits, channel-wise, no offset; scale and offset each get two slots for the result. */
    ArqParam param = {8, true, false};
    FloatData s = {2, scale};
    IntData o = {2, offset};
    int ret = ArqQuantFloatPython(weights, 8, param, s, o);
    /* weights[0] and weights[4] are the first values of each half of the eight weights. */
    printf("ARQ from C: status %d, scales %.9g %.9g, first weights %.9g %.9g\n", ret, scale[0], scale[1],
           weights[0], weights[4]);
    return ret;
}
