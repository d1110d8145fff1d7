// REPROG: uploads a firmware data file to the node as a background job.
#pragma once

#include <cstdint>
#include <string>

#include "datafile.h"
#include "device.h"
#include "errors.h"
#include "variant.h"

namespace linkcore {

class REPROG {
public:
    REPROG(Variant variant, DEVICE& device, DATAFILE& datafile, ERRORS& errors);
    ~REPROG();  // waits for a running job's worker thread

    // Loads the file and starts the job; returns once it runs.
    void Reprogram(const std::string& path);
    // 1..99 progress, 100 confirming, 0 done (or no job), negative: the failure's code.
    [[nodiscard]] std::int32_t Prog_State();
};

}  // namespace linkcore
