#pragma once
// The project list of the main window's sidebar: one row per project of the store, in the store's
// order, kept in step with every change of ProjectStore::projects(). Main thread only.
//
// Rows change by the smallest step the store's change allows (a save in place only repaints its
// row, a new project is one inserted row, a deletion one removed row), so the view keeps its
// selection and scroll position while the editor saves.

#include <optional>
#include <vector>

#include <QAbstractListModel>

#include "model/Project.h"

namespace cvl {

class ProjectStore;

class ProjectListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,  // the identifier's text
        DetailRole,                 // the detail line under the name
        IconNameRole,               // the icon table name for the project's source
    };

    explicit ProjectListModel(ProjectStore& store, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The row of the project with that identifier; an invalid index when it is not listed.
    QModelIndex indexOf(const std::optional<UUID>& id) const;
    std::optional<UUID> idAt(const QModelIndex& index) const;
    const Project* projectAt(const QModelIndex& index) const;

private:
    void follow();

    ProjectStore& store_;
    std::vector<UUID> ids_;  // the identifiers the rows show, as the view knows them
};

}  // namespace cvl
