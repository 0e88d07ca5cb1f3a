// Precompiled once and shared by every torch extension module.
#pragma once
#include <torch/extension.h>
