// The whole Win32/COM layer in one include: on Windows the system headers, on
// Linux the project's declarations with the same names.
#pragma once

#include "platform/Com.h"
#include "platform/CritSec.h"
#include "platform/Formats.h"
#include "platform/Guid.h"
#include "platform/GuidText.h"
#include "platform/HResult.h"
#include "platform/Sync.h"
#include "platform/Uuids.h"
#include "platform/WideString.h"
#include "platform/WinTypes.h"
