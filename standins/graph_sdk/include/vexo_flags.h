// Option registry and command line of the graph SDK.
//
// Flags are registered during static initialisation; the registry is usable from the first
// call on, whatever the order of static initialisers. Accepted syntax: -name or --name for a
// bool (also --noname and --name=true|false|1|0|yes|no), --name=value or --name value for the
// others, "--" ends the options. Unknown flags, malformed values and stray arguments make
// ParseCommandLine fail with a message on standard error. --help sets the bool flag "h" when
// one is registered; whenever "h" ends up set, the usage message is written to standard error.
#ifndef VEXO_FLAGS_H
#define VEXO_FLAGS_H

#include <cstdint>
#include <string>

namespace vexo {

bool* RegisterParamBool(const std::string& name, bool defaultValue, const std::string& help);
int32_t* RegisterParamInt32(const std::string& name, int32_t defaultValue, const std::string& help);
std::string* RegisterParamString(const std::string& name, const std::string& defaultValue,
                                 const std::string& help);

void SetUsageMessage(const std::string& usage);

// 0 when every argument was taken into a registered flag.
int ParseCommandLine(int argc, char** argv);

// Storage of a registered flag of that type, or nullptr.
bool* GetFlagBoolValue(std::string name);
std::string* GetFlagStingValue(std::string name);
int32_t* GetFlagInt32Value(std::string name);

}  // namespace vexo

#endif  // VEXO_FLAGS_H
