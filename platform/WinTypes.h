// The Windows component types are part of the public header set; the
// module's own sources keep including them from here.
#pragma once

#include "include/WinTypes.h"
