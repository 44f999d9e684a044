// Handing a request with unrecognised words to the packaged update tool.
#pragma once

#include "update_types.h"

int RelocateUpdate(const UpdateRequest *pstReq, const char *pszUnknown);
