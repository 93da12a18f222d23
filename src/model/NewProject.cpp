/*
 * Turns a movie's metadata into a complete project in memory; nothing is written to disk here.
 */
#include "model/NewProject.h"

namespace cvl {

Project newProject(const UUID& id, std::string name, RecordingMeta meta, Date created) {
    Project project;
    project.id = id;
    project.name = std::move(name);
    project.created = created;
    project.modified = created;
    project.version = 1;
    project.edit = EditSettings{};
    project.edit.aspect = meta.width >= meta.height ? AspectChoice::wide : AspectChoice::tall;
    // Moved last, since the shape above still reads meta.
    project.meta = std::move(meta);
    return project;
}

}  // namespace cvl
