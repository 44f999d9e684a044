// Vendor customization from the package and the device's language
// configuration.
#pragma once

// Unpacks and applies the customization archive; 0 once it was unpacked.
int UPDATE_LoadCustom(const char *pszArchive);
// Hands the capability file's languages to the configuration loader; every
// outcome goes to the log.
void UPDATE_LoadLanguageCfg();
