// The watcher class CyDirwake: its methods as native functions, in the order the class lists
// them. The class itself is assembled at import by dirwake.cpp.
#pragma once

#include "nativefunc.h"

namespace dirwake {

extern const FunctionSpec kTestDirwakeMethod;
extern const FunctionSpec kWatcherInitMethod;
extern const FunctionSpec kWatcherDelMethod;
extern const FunctionSpec kGetExcludeFilePatsMethod;
extern const FunctionSpec kSetExcludeFilePatsMethod;
extern const FunctionSpec kCheckWatchMethod;
extern const FunctionSpec kAddWatchMethod;
extern const FunctionSpec kRmWatchMethod;
extern const FunctionSpec kResetMethod;
extern const FunctionSpec kDestroyPathFilterMethod;
extern const FunctionSpec kAddPathFilterMethod;
extern const FunctionSpec kRemovePathFilterMethod;
extern const FunctionSpec kRecvFsDirwakeEventsMethod;
extern const FunctionSpec kGetDirwakeEventsMethod;
extern const FunctionSpec kWatcherGetStateMethod;

}  // namespace dirwake
