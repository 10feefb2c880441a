// The extension's reading of sync.json as text: any content gives a folder or none, and a
// folder is only ever taken from the top level, the first one found.
#include "shellext/rules.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(shellext_sync_json) {
    auto folder = shellext::sync_folder_value(input);
    if (folder) WL_FUZZ_CHECK(!folder->empty());
    // The first top-level member decides, whatever follows it.
    auto first = shellext::sync_folder_value("{\"folder\": \"Z\", \"flows\": " + std::string(input) + "}");
    WL_FUZZ_CHECK(first && *first == "Z");
    // Under a key of the server's, the name is never taken for the folder.
    auto nested = shellext::sync_folder_value("{\"flows\": {\"folder\": \"Z\"}}");
    WL_FUZZ_CHECK(!nested);
    (void)shellext::on_demand_on(input);
}
