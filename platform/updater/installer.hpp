#pragma once
// Installs a gzip-compressed tar archive in place of a program folder: unpacks it into a work
// folder on the folder's own file system, checks its layout, then swaps it in.
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.hpp"

namespace vtr::updater {

// Unpacks `archive` into `work_folder`, which must exist and be empty. Refused: any other
// format or compression, absolute names, ".." components, links that lead out of their top
// folder (followed through the archive's other links), hard links, devices, fifos and sockets,
// set-user-id and set-group-id bits, and archives that unpack to far more than their size.
vtr::Status unpack(std::string_view archive, const std::string& work_folder);

// unpack, then: the work folder must hold one folder and nothing else, with every path of
// `required` as a regular file in it; that folder then takes the place of `app_folder` (an
// atomic exchange where the file system allows it, else two renames). After success the old
// program folder lies inside `work_folder`.
vtr::Status install_archive(std::string_view archive, const std::string& app_folder, const std::string& work_folder,
                            const std::vector<std::string>& required);

}  // namespace vtr::updater
