// "-debug": one raw image fetched by TFTP or FTP and written into its partition.
#pragma once

#include "update_types.h"

int UPDATE_LoadImage(const UpdateRequest *pstReq);
