#pragma once

namespace doz2era {

// One whole run of kvd: reads the command line (encode, decode, info, help; --help, --version),
// runs the batch it asks for and returns the exit status (see app/kvd/batch.h). A wrong command
// line prints what is wrong, the usage and a hint on standard error and gives kExitUsage.
int runKvd(int argc, const char* const* argv);

} // namespace doz2era
