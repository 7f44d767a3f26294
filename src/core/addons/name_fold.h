#pragma once
// Add-on names as a pilot reads them: "zur" finds "Zürich" and "King Air" sorts before
// "KSEA", whatever the case and the accents.
#include <string>
#include <string_view>

// The name in lower case with the accents of Latin letters taken off ("Zürich" gives
// "zurich", "Straße" "strasse"); other characters stay as they are, so UTF-8 is never split.
std::string fold_name(std::string_view utf8);

