// The banner lives in shared/ so that the base image and the dispatcher below the server can use
// the same constant.
#pragma once

#include "shared/banner.hpp"
