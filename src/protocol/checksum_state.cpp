// The checksum choice lists and the negotiated checksum parameters.
#include "src/protocol/checksum_state.h"

// The single record that negotiation writes and the checksum code reads; reset_checksum_state puts
// it back to its member defaults.
checksum_state checksums;

// Kept writable because entries can be switched off at run time by setting their type to -1; the
// "xxhash" entry points at index 2, so anything following alias_of sends "xxh64" in its place.
static choice_item checksum_items[] = {
    {DIGEST_XXH3_128, "xxh128", nullptr},
    {DIGEST_XXH3_64, "xxh3", nullptr},
    {DIGEST_XXH64, "xxh64", nullptr},
    {DIGEST_XXH64, "xxhash", &checksum_items[2]},
    {DIGEST_MD5, "md5", nullptr},
    {DIGEST_MD4, "md4", nullptr},
    {DIGEST_NONE, "none", nullptr},
};
// Pristine copy used by the reset; its alias pointer targets the writable table, so a restored
// "xxhash" entry still refers to the live xxh64 entry.
static const choice_item checksum_items_initial[] = {
    {DIGEST_XXH3_128, "xxh128", nullptr}, {DIGEST_XXH3_64, "xxh3", nullptr},
    {DIGEST_XXH64, "xxh64", nullptr},     {DIGEST_XXH64, "xxhash", &checksum_items[2]},
    {DIGEST_MD5, "md5", nullptr},         {DIGEST_MD4, "md4", nullptr},
    {DIGEST_NONE, "none", nullptr},
};

static choice_item auth_checksum_items[] = {
    {DIGEST_MD5, "md5", nullptr},
    {DIGEST_MD4, "md4", nullptr},
};
static const choice_item auth_checksum_items_initial[] = {
    {DIGEST_MD5, "md5", nullptr},
    {DIGEST_MD4, "md4", nullptr},
};

constexpr int CHECKSUM_ITEM_COUNT = (int)(sizeof checksum_items / sizeof checksum_items[0]);
constexpr int AUTH_ITEM_COUNT = (int)(sizeof auth_checksum_items / sizeof auth_checksum_items[0]);

choice_list checksum_list = {"checksum", nullptr, nullptr, checksum_items, CHECKSUM_ITEM_COUNT};
choice_list auth_checksum_list = {"daemon auth checksum", nullptr, nullptr, auth_checksum_items,
                                  AUTH_ITEM_COUNT};

// Restores the record and every entry type, which undoes withdrawals, and clears both lists'
// negotiated entry and seen map, so the next connection or test starts unnegotiated.
void reset_checksum_state() {
  checksums = checksum_state();
  for (int i = 0; i < CHECKSUM_ITEM_COUNT; i++) checksum_items[i] = checksum_items_initial[i];
  for (int i = 0; i < AUTH_ITEM_COUNT; i++) auth_checksum_items[i] = auth_checksum_items_initial[i];
  checksum_list.negotiated = nullptr;
  checksum_list.seen = nullptr;
  auth_checksum_list.negotiated = nullptr;
  auth_checksum_list.seen = nullptr;
}
