#include "model/ProjectJson.h"

#include <stdexcept>

namespace cvl {

std::string encodeProject(const Project&) { throw std::invalid_argument("not yet written"); }

Project decodeProject(std::string_view) { throw std::invalid_argument("not yet readable"); }

}  // namespace cvl
