#include "foundation/NanoDate.h"

// Whole seconds and the fraction are converted apart, so the fraction is not
// lost to the size of the whole count.
NanoDate::NanoDate(uint64_t count)
    : Date(static_cast<double>(count / 1000000000ull) + static_cast<double>(count % 1000000000ull) / 1e9 +
           kSeconds1904To1970),
      ns(static_cast<int64_t>(count)) {}
