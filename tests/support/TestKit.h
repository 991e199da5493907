// The pieces every test program shares, in the kit's one namespace
// (tarpon_test): the running manager of support/RunningManager.h and the
// framework-free pieces of support/Basics.h, with the test framework.
#pragma once

#include <gtest/gtest.h>

#include <tarpon/Tarpon.h>

#include "support/Basics.h"
#include "support/RunningManager.h"
