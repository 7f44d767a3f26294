#include "net/curl_loading.h"

// libcurl is linked into the program here: there is nothing to load.
void preload_curl() {}
