// Carrier translation unit of the shared precompiled torch header.
#include "torch_pch.h"
