// The smart pointer is part of the public header set; the module's own
// sources keep including it from here.
#pragma once

#include "include/ComPtr.h"
