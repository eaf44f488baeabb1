// Clip-ratio ranges that every IFMR calibration path refuses with 0xFFFF0006 before any
// work, and the report each gives: counts past the bound. A count that is no finite number
// (a zero or NaN step, an infinite or NaN bound) is not among them: it tries no ratio and
// the start ratio stands.
#ifndef VEXO_TESTS_IFMR_REFUSED_SEARCHES_H
#define VEXO_TESTS_IFMR_REFUSED_SEARCHES_H

struct RefusedSearch {
    const char* name;
    float start;
    float end;
    float step;
    const char* report;
};

// 0 to 100000 by 1 is one candidate past the bound: the step and range are exact in float,
// so the count is not at the mercy of rounding. The report gives the count as computed,
// also where it is past the 32-bit range.
inline const RefusedSearch kRefusedSearches[] = {
    {"one past the bound", 0.0f, 100000.0f, 1.0f,
        "Ratios from 0 to 100000 by 1 give 100001 candidates, more than 100000.\n"},
    {"a step of 1e-30, 6e29 candidates", 0.7f, 1.3f, 1e-30f,
        "Ratios from 0.7 to 1.3 by 1e-30 give 6e+29 candidates, more than 100000.\n"},
};

#endif  // VEXO_TESTS_IFMR_REFUSED_SEARCHES_H
