// The "-version" and "-innerversion" display.
#include "app/show_version.h"

#include <cstdio>

#include "runtime/devinfo.h"
#include "runtime/journal.h"
#include "runtime/text.h"
#include "update_types.h"

void UPDATE_ShowVersion(unsigned ulMode)
{
    InstalledVersions v;
    char szBoard[DEVINFO_TEXT_LEN] = "Unknown";
    char szUboot[DEVINFO_TEXT_LEN] = "Unknown";

    UPDATE_ReadInstalledVersions(v);
    UPDATE_GetBoardType(szBoard);
    UPDATE_GetUbootVersion(szUboot);

    int year = 0;
    unsigned char month = 0;
    unsigned char day = 0;
    sscanf(v.szDate, "%d-%hhu-%hhu", &year, &month, &day);
    char szSuffix[10];
    snprintf(szSuffix, sizeof szSuffix, ".%02d%02hhu%02hhu", year % 100, month, day);
    UPDATE_AppendText(v.szNew, szSuffix);

    if (ulMode == INFO_INNER_VERSION) {
        printf("Inerversion: %s\n", v.szInn);
    } else if (ulMode == INFO_VERSION) {
        printf("Current version: %s\n", v.szPub);
        printf("New Pub version: %s\n", v.szNew);
        printf("Inerversion: %s\n", v.szInn);
        printf("Board type: %s\n", szBoard);
        printf("Uboot version: %s\n", szUboot);
        printf("Build date: %s %s\n", v.szDate, v.szTime);
    }
    fflush(stdout);
    // The version file of a half-written firmware tells only half the truth.
    if (ulMode == INFO_INNER_VERSION || ulMode == INFO_VERSION) JOURNAL_ReportOpen();
}
