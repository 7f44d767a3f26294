#pragma once
// The repository's lists as one check takes them in.
#include "base/maps.h"
#include "repository/file_list.h"

struct RemoteLists {
  // The whitelist, with each file's listed size.
  FileList white;
  // What the update deletes.
  Lines black;
  // Lists that could not be had and that the check needs.
  int errors = 0;
};
