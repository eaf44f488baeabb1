// Clip-ratio ranges that every IFMR calibration path refuses with 0xFFFF0006 before any
// work, and the report each gives: a count past the bound, and counts that are no finite
// number (a step so fine that the quotient overflows, a NaN step, an infinite end; a zero
// step, which over a finite range tries no candidate, does not save an infinite end).
#ifndef VEXO_TESTS_IFMR_REFUSED_SEARCHES_H
#define VEXO_TESTS_IFMR_REFUSED_SEARCHES_H

#include <cmath>

struct RefusedSearch {
    const char* name;
    float start;
    float end;
    float step;
    const char* report;
};

// 0 to 100000 by 1 is one candidate past the bound: the step and range are exact in float,
// so the count is not at the mercy of rounding.
inline const RefusedSearch kRefusedSearches[] = {
    {"one past the bound", 0.0f, 100000.0f, 1.0f,
        "Ratios from 0 to 100000 by 1 give 100001 candidates, more than 100000.\n"},
    {"a step whose count overflows", 0.7f, 1.3f, 1e-39f,
        "Ratios from 0.7 to 1.3 by 1e-39 give no finite number of candidates.\n"},
    {"a NaN step", 0.7f, 1.3f, NAN, "Ratios from 0.7 to 1.3 by nan give no finite number of candidates.\n"},
    {"an infinite end", 0.7f, INFINITY, 0.01f,
        "Ratios from 0.7 to inf by 0.01 give no finite number of candidates.\n"},
    {"a zero step to an infinite end", 0.7f, INFINITY, 0.0f,
        "Ratios from 0.7 to inf by 0 give no finite number of candidates.\n"},
};

#endif  // VEXO_TESTS_IFMR_REFUSED_SEARCHES_H
