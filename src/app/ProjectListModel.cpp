/*
 * Presents the store's projects as rows and keeps its own copy of their identifiers. Row contents
 * are read from the store on request; the copy records which rows the view has been told about.
 * When the store reports a change, follow() compares the two lists and picks the model signals
 * that fit.
 */
#include "app/ProjectListModel.h"

#include <algorithm>

#include "app/ProjectRow.h"
#include "store/ProjectStore.h"

namespace cvl {

namespace {

std::vector<UUID> idsOf(const std::vector<Project>& projects) {
    std::vector<UUID> ids;
    ids.reserve(projects.size());
    for (const Project& p : projects) ids.push_back(p.id);
    return ids;
}

}  // namespace

ProjectListModel::ProjectListModel(ProjectStore& store, QObject* parent)
    : QAbstractListModel(parent), store_(store), ids_(idsOf(store.projects())) {
    connect(&store_, &ProjectStore::projectsChanged, this, &ProjectListModel::follow);
}

int ProjectListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent asks for the children of a row, and a flat list has none.
    return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

const Project* ProjectListModel::projectAt(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0) return nullptr;
    const auto& projects = store_.projects();
    auto row = static_cast<std::size_t>(index.row());
    // The store can be ahead of the view: with three projects stored and two rows announced, row 2
    // is refused until follow() has inserted it. The returned pointer leads into the store's list,
    // so use it at once and do not keep it across a change.
    if (row >= projects.size() || row >= ids_.size()) return nullptr;
    return &projects[row];
}

QVariant ProjectListModel::data(const QModelIndex& index, int role) const {
    const Project* p = projectAt(index);
    if (p == nullptr) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole: return QString::fromStdString(p->name);
        case Qt::ToolTipRole: return QString::fromStdString(p->name);
        case Qt::AccessibleTextRole:
            return QString::fromStdString(p->name) + QStringLiteral(", ") + ProjectRow::detailText(*p);
        case IdRole: return QString::fromStdString(p->id.text());
        case DetailRole: return ProjectRow::detailText(*p);
        case IconNameRole: return ProjectRow::iconName(p->meta.source);
        default: return {};
    }
}

QModelIndex ProjectListModel::indexOf(const std::optional<UUID>& id) const {
    if (!id) return {};
    auto it = std::find(ids_.begin(), ids_.end(), *id);
    if (it == ids_.end()) return {};
    return index(static_cast<int>(it - ids_.begin()));
}

std::optional<UUID> ProjectListModel::idAt(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= ids_.size()) return {};
    return ids_[static_cast<std::size_t>(index.row())];
}

void ProjectListModel::follow() {
    std::vector<UUID> next = idsOf(store_.projects());
    const std::size_t before = ids_.size();
    const std::size_t after = next.size();

    // Same identifiers in the same order means that only contents can differ. Which project
    // changed is not known here, so all rows are announced; an empty list has no range to
    // announce.
    if (next == ids_) {
        if (after > 0) emit dataChanged(index(0), index(static_cast<int>(after) - 1));
        return;
    }
    // One project added: the store puts a new project at the front.
    if (after == before + 1 && std::equal(ids_.begin(), ids_.end(), next.begin() + 1)) {
        // The begin call has to come before ids_ changes, because views may still ask for the old
        // row count during it.
        beginInsertRows({}, 0, 0);
        ids_ = std::move(next);
        endInsertRows();
        return;
    }
    // One project gone from wherever it was.
    if (after + 1 == before) {
        // Finds the first row that differs. From A B C D to A C D it stops at 1, and C D matches
        // the old list from index 2, so row 1 goes. If the last row went, the loop runs to the end
        // and the empty remainders match.
        std::size_t gone = 0;
        while (gone < after && ids_[gone] == next[gone]) ++gone;
        if (std::equal(next.begin() + static_cast<std::ptrdiff_t>(gone), next.end(),
                       ids_.begin() + static_cast<std::ptrdiff_t>(gone) + 1)) {
            beginRemoveRows({}, static_cast<int>(gone), static_cast<int>(gone));
            ids_ = std::move(next);
            endRemoveRows();
            if (after > 0) emit dataChanged(index(0), index(static_cast<int>(after) - 1));
            return;
        }
    }
    // Anything else, such as a new order or several projects changed at once, becomes a reset,
    // which costs the view its selection.
    beginResetModel();
    ids_ = std::move(next);
    endResetModel();
}

}  // namespace cvl
