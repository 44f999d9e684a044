// Handing a request with unrecognised words to the packaged update tool.
#pragma once

#include "update_types.h"

// bRelaunched: the words carry "-loop", so this is already the packaged tool.
int RelocateUpdate(const UpdateRequest *pstReq, const char *pszUnknown, bool bRelaunched);
