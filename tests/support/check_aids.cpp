/*
 * Compares a name exactly with the check cache's name and four kept-file names.
 */
#include "support/check_aids.h"

#include "repository/format.h"

bool is_check_aid(std::string_view name) {
  for (const char* aid : {check_cache_name, kept_config_name, kept_whitelist_name, kept_sizeslist_name,
                          kept_blacklist_name})
    if (name == aid) return true;
  return false;
}
