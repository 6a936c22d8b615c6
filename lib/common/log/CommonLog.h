#pragma once
// The common logger under the short names the library's sources call it by.
// One definition for all of them, so that the sources also compile together
// in the batches of the unity build.
#include "lib/common/log/Logger.h"

inline NamedLogger& libLog() { return Logger::getCommonLogger(); }
inline NamedLogger& logger() { return Logger::getCommonLogger(); }
inline NamedLogger& log() { return Logger::getCommonLogger(); }
