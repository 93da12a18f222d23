/*
 * Runs a ProjectStore against throwaway folders and compares its list, signal counts, last error
 * and files. Tests either plant project files before the store is constructed, since that is when
 * it reads the root, or save through the store. A save changes the list at once, while the file is
 * written later on another thread. So a test that looks at the written file calls flushSaves
 * first, or runs the event loop until the outcome arrives. The tests of the default root change
 * environment variables for the whole process and put them back through a guard.
 */
#include "store/ProjectStore.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileText.h"
#include "model/ProjectJson.h"
#include "store/NameText.h"
#include "support/QtTestApp.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::hiddenEntries;
using test::readText;
using test::TempFolder;
using test::writeText;

// Counts from midnight UTC on 1 May 2024, so at(10h) is 10:00 that day. Whole hours also survive
// the project file, which keeps modified times to the second.
Date at(std::chrono::hours h) { return std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + h; }

// The identifier is whatever a new Project gets by itself; tests that plant several projects rely
// on these being different.
Project makeProject(std::string name, Date created) {
    Project p;
    p.name = std::move(name);
    p.created = created;
    p.modified = created;
    return p;
}

// Writes a project's file straight to disk, the way an earlier run of the application left it.
void plant(const fs::path& root, const Project& p, const std::string& folderName = {}) {
    // With no folderName the folder is named after the project's own id. Passing another name
    // makes folder and file disagree, which the loading tests need.
    writeText(root / (folderName.empty() ? p.id.text() : folderName) / "project.json", encodeProject(p));
}

// Keeps the list's order, so comparing the result checks sorting as well as content.
std::vector<std::string> names(const ProjectStore& store) {
    std::vector<std::string> out;
    for (const auto& p : store.projects()) out.push_back(p.name);
    return out;
}

// "background-", eight upper-case hexadecimal digits, "." and the extension.
bool isPictureName(const std::string& name, const std::string& ext) {
    const std::string prefix = "background-";
    // The length is checked first so that substr below stays in range. For "png" it must be 11 + 8
    // + 1 + 3 = 23.
    if (name.size() != prefix.size() + 8 + 1 + ext.size() || !name.starts_with(prefix)) return false;
    const std::string digits = name.substr(prefix.size(), 8);
    return digits.find_first_not_of("0123456789ABCDEF") == std::string::npos && name.ends_with("." + ext);
}

// Counts every signal of a store.
struct Signals {
    int projects = 0, unreadable = 0, selection = 0, lastError = 0;
    // The lambdas capture this object's address and the connections name no receiver, so they last
    // as long as the store does. A Signals must therefore stay where it was made, and the store
    // must not signal once it is gone. Signals sent while the store was loading are not counted.
    explicit Signals(ProjectStore& store) {
        QObject::connect(&store, &ProjectStore::projectsChanged, [this] { ++projects; });
        QObject::connect(&store, &ProjectStore::unreadableChanged, [this] { ++unreadable; });
        QObject::connect(&store, &ProjectStore::selectionChanged, [this] { ++selection; });
        QObject::connect(&store, &ProjectStore::lastErrorChanged, [this] { ++lastError; });
    }
};

TEST(ProjectStoreLoad, KeepsOnlyReadableIdentifierFoldersAndCountsTheRest) {
    TempFolder dir;
    const fs::path& root = dir.path();
    const Project good = makeProject("Good", at(10h));
    plant(root, good);
    fs::create_directories(root / UUID::random().text());                     // no project.json
    plant(root, makeProject("Not an identifier", at(11h)), "Holiday clips");  // name is no id
    writeText(root / UUID::random().text(), "a file, not a folder");
    const fs::path broken = root / UUID::random().text() / "project.json";
    writeText(broken, "this is not JSON");                                  // unreadable
    writeText(root / UUID::random().text() / "project.json", "[1, 2]");     // not an object
    fs::create_directories(root / UUID::random().text() / "project.json");  // cannot be read

    ProjectStore store(root);
    ASSERT_EQ(store.projects().size(), 1u);
    EXPECT_EQ(store.projects()[0].id, good.id);
    EXPECT_EQ(store.projects()[0].name, "Good");
    // The three are the text that is not JSON, the array, and the project.json that is itself a
    // folder. A folder without project.json, the stray file and "Holiday clips" are passed over
    // without being counted.
    EXPECT_EQ(store.unreadable(), 3);
    EXPECT_FALSE(store.selection());
    EXPECT_FALSE(store.lastError());
    EXPECT_EQ(readText(broken), "this is not JSON");  // left untouched
    EXPECT_TRUE(fs::exists(root / "Holiday clips" / "project.json"));
}

TEST(ProjectStoreLoad, TheFolderNameIsTheIdentifier) {
    TempFolder dir;
    Project p = makeProject("Moved", at(9h));
    const UUID folderId = UUID::random();
    // The file inside still carries p.id while the folder is named folderId.
    plant(dir.path(), p, folderId.text());

    ProjectStore store(dir.path());
    ASSERT_EQ(store.projects().size(), 1u);
    // The folder's name wins over the id in the file. Otherwise folder(id) would point away from
    // the place the project was loaded from, and a save would make a second copy.
    EXPECT_EQ(store.projects()[0].id, folderId);
    EXPECT_TRUE(store.project(folderId));
    EXPECT_FALSE(store.project(p.id));
    // Having no id is a valid question with the answer "no project", so an empty optional can be
    // passed straight in.
    EXPECT_FALSE(store.project(std::nullopt));
}

TEST(ProjectStoreLoad, NewestCreatedFirstWithTiesInAStableOrder) {
    TempFolder dir;
    plant(dir.path(), makeProject("ten", at(10h)));
    plant(dir.path(), makeProject("twelve", at(12h)));
    plant(dir.path(), makeProject("eleven", at(11h)));
    std::vector<Project> twins = {makeProject("twin", at(8h)), makeProject("twin", at(8h))};
    for (auto& t : twins) {
        // Both were created at the same moment; naming each after its own id makes them
        // distinguishable in the list of names.
        t.name = t.id.text();
        plant(dir.path(), t);
    }
    // Equal dates fall back to ascending id text. The ids are random, so the expected order has to
    // be worked out on every run.
    std::sort(twins.begin(), twins.end(), [](const Project& a, const Project& b) { return a.id.text() < b.id.text(); });

    const std::vector<std::string> expected = {"twelve", "eleven", "ten", twins[0].name, twins[1].name};
    EXPECT_EQ(names(ProjectStore(dir.path())), expected);
    // Loaded a second time because a directory listing comes in no particular order; ties must not
    // depend on it.
    EXPECT_EQ(names(ProjectStore(dir.path())), expected);
}

TEST(ProjectStoreLoad, MakesAMissingRootAndSurvivesOneThatCannotBeListed) {
    TempFolder dir;
    const fs::path nested = dir.path() / "a" / "b" / "Projects";
    ProjectStore fresh(nested);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(fresh.projects().empty());
    EXPECT_EQ(fresh.root(), nested);

    // With an ordinary file at the root's path, the folder can be neither made nor listed. The
    // store still comes up empty, and the root itself is not counted as an unreadable project.
    writeText(dir.path() / "plain-file", "x");
    ProjectStore blocked(dir.path() / "plain-file");
    EXPECT_TRUE(blocked.projects().empty());
    EXPECT_EQ(blocked.unreadable(), 0);
}

// A folder spelled in lower case is moved to the upper-case spelling that saves and deletions
// use, so neither leaves a second copy of the project behind.
TEST(ProjectStoreLoad, LowerCaseFolderIsNormalised) {
    TempFolder dir;
    Project p = makeProject("lower", at(10h));
    std::string lower = p.id.text();
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    plant(dir.path(), p, lower);
    // A second file shows that the whole folder moves, not just project.json.
    writeText(dir.path() / lower / "screen.mov", "movie");

    ProjectStore store(dir.path());
    ASSERT_EQ(store.projects().size(), 1u);
    EXPECT_EQ(store.projects()[0].id, p.id);
    EXPECT_EQ(readText(store.folder(p.id) / "screen.mov"), "movie");
    // This holds only where the file system tells upper from lower case; elsewhere both spellings
    // would name the same folder.
    EXPECT_FALSE(fs::exists(dir.path() / lower));

    store.deleteProject(p.id);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Only a folder that loads is renamed: an unreadable one stays exactly as the store found it, and a
// lower-case twin of an existing folder cannot be renamed, so it is counted instead of hidden.
TEST(ProjectStoreLoad, LowerCaseFoldersThatCannotBeNormalisedAreCountedAndLeftAlone) {
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    TempFolder dir;
    const UUID broken = UUID::random();
    writeText(dir.path() / lower(broken.text()) / "project.json", "not JSON");
    Project twin = makeProject("twin", at(10h));
    plant(dir.path(), twin);
    // This copy has the later date, so if it got into the list it would come before the upper-case
    // twin.
    plant(dir.path(), makeProject("the lower-case copy", at(11h)), lower(twin.id.text()));

    ProjectStore store(dir.path());
    ASSERT_EQ(store.projects().size(), 1u);
    EXPECT_EQ(store.projects()[0].name, "twin");
    // One for the file that is not JSON, one for the lower-case twin whose upper-case name is
    // taken.
    EXPECT_EQ(store.unreadable(), 2);
    EXPECT_EQ(readText(dir.path() / lower(broken.text()) / "project.json"), "not JSON");
    // folder() gives the upper-case spelling, so its absence shows that the broken folder was not
    // renamed.
    EXPECT_FALSE(fs::exists(store.folder(broken)));
    EXPECT_TRUE(fs::exists(dir.path() / lower(twin.id.text()) / "project.json"));
}

TEST(ProjectStoreSave, NewProjectsGoFirstAndKnownOnesKeepTheirPlace) {
    TempFolder dir;
    plant(dir.path(), makeProject("old", at(10h)));
    plant(dir.path(), makeProject("older", at(9h)));
    ProjectStore store(dir.path());
    Signals seen(store);

    // The earliest date of the three, yet it goes to the front: saving an unknown project ignores
    // its date.
    Project added = makeProject("added", at(1h));
    EXPECT_TRUE(store.save(added));
    EXPECT_EQ(names(store), (std::vector<std::string>{"added", "old", "older"}));

    Project changed = *store.project(store.projects()[2].id);
    changed.name = "older, renamed";
    changed.created = at(23h);  // would sort first, but saving does not re-sort
    EXPECT_TRUE(store.save(changed));
    EXPECT_EQ(names(store), (std::vector<std::string>{"added", "old", "older, renamed"}));
    // One signal for each of the two saves, whether it adds a project or changes one.
    EXPECT_EQ(seen.projects, 2);
    EXPECT_EQ(seen.lastError, 0);

    // What is on disk is what a new store reads back.
    store.flushSaves();
    EXPECT_EQ(store.savesPending(), 0u);
    ProjectStore reread(dir.path());
    // Loading does sort by date: 23h, 10h, then 1h. The order therefore differs from the list the
    // first store still holds.
    EXPECT_EQ(names(reread), (std::vector<std::string>{"older, renamed", "old", "added"}));
}

TEST(ProjectStoreSave, StampsModifiedInTheListAndInTheFile) {
    TempFolder dir;
    ProjectStore store(dir.path());
    Project p = makeProject("stamped", at(10h));
    // Clock readings on both sides of the save bound the stamp, so the test needs no fake clock.
    const Date before = std::chrono::system_clock::now();
    ASSERT_TRUE(store.save(p));
    const Date after = std::chrono::system_clock::now();

    const Project listed = store.projects().at(0);
    EXPECT_GE(listed.modified, before);
    EXPECT_LE(listed.modified, after);
    EXPECT_EQ(listed.created, p.created);

    store.flushSaves();
    const Project onDisk = decodeProject(readText(store.folder(p.id) / "project.json"));
    // The file drops fractions of a second: a stamp of 12.9 s in the list is read back as 12 s.
    // Comparing the two without the floor would fail on nearly every run.
    EXPECT_EQ(onDisk.modified, std::chrono::floor<std::chrono::seconds>(listed.modified));
    EXPECT_EQ(onDisk.name, "stamped");
    // The finished write leaves no hidden entry next to project.json.
    EXPECT_EQ(hiddenEntries(store.folder(p.id)), 0);
}

TEST(ProjectStoreSave, FailuresReportAndKeepTheOldVersion) {
    // Numbers are checked before the save is accepted; the write itself fails later, on the
    // writer thread, and its outcome arrives through the event loop.
    struct Case {
        const char* what;
        // Runs after the store has loaded the planted project, so the list holds a good version to
        // fall back to.
        std::function<void(const fs::path& folder)> breakIt;
        std::function<void(Project&)> change;
        // False: save itself returns false and the list never changes. True: save returns true,
        // the list changes, and the failure takes it back later.
        bool failsWhenWritten = false;
    } cases[] = {
        {"NaN padding", [](const fs::path&) {}, [](Project& p) { p.edit.padding = std::nan(""); }},
        {"infinite duration", [](const fs::path&) {},
         [](Project& p) { p.meta.duration = std::numeric_limits<double>::infinity(); }},
        {"NaN pointer sample", [](const fs::path&) {},
         [](Project& p) {
             // The bad number sits inside a list of samples, so checking only the project's single
             // fields would miss it.
             p.meta.cursor.assign(3, CursorSample{1, std::nan(""), 0.5});
         }},
        {"project.json is a folder",
         [](const fs::path& folder) {
             // The file has to go first, because create_directories can't make a folder where a
             // file stands. The entry "x" keeps the new folder from being removed as an empty one.
             fs::remove(folder / "project.json");
             fs::create_directories(folder / "project.json" / "x");
         },
         [](Project&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        Project p = makeProject("original", at(10h));
        plant(dir.path(), p);
        ProjectStore store(dir.path());
        Signals seen(store);
        const Project listed = store.projects().at(0);
        // Read before breakIt runs, so a refused save can be checked against the file's exact
        // former text.
        const std::string fileBefore = fs::is_regular_file(store.folder(p.id) / "project.json")
                                           ? readText(store.folder(p.id) / "project.json")
                                           : std::string();
        c.breakIt(store.folder(p.id));

        Project changed = listed;
        changed.name = "changed";
        c.change(changed);
        if (c.failsWhenWritten) {
            EXPECT_TRUE(store.save(changed));
            EXPECT_EQ(store.projects()[0].name, "changed");
            ASSERT_TRUE(test::runLoopUntil([&] { return store.lastError().has_value(); }, std::chrono::seconds(5)));
            EXPECT_EQ(seen.projects, 2);  // changed, then back
            // The signals of the change and its undoing are accounted for; resetting the count
            // lets both kinds of case share the check for zero below.
            seen.projects = 0;
        } else {
            EXPECT_FALSE(store.save(changed));
        }
        ASSERT_TRUE(store.lastError());
        EXPECT_TRUE(store.lastError()->starts_with("The project could not be saved: ")) << *store.lastError();
        EXPECT_GT(store.lastError()->size(), std::string("The project could not be saved: ").size());
        EXPECT_TRUE(store.lastError()->ends_with(".") && !store.lastError()->ends_with(".."))
            << "one whole sentence: " << *store.lastError();
        EXPECT_EQ(store.projects().size(), 1u);
        // Compares the whole project with the copy taken before the save, not just the name.
        EXPECT_EQ(store.projects()[0], listed);
        EXPECT_EQ(seen.projects, 0);
        // One failed save gives one message, whichever way it fails.
        EXPECT_EQ(seen.lastError, 1);
        // In the case where project.json was turned into a folder there is no text left to
        // compare.
        if (fs::is_regular_file(store.folder(p.id) / "project.json")) {
            EXPECT_EQ(readText(store.folder(p.id) / "project.json"), fileBefore);
        }
        EXPECT_EQ(hiddenEntries(store.folder(p.id)), 0);

        // A later success leaves the message for the user to dismiss.
        store.setLastError(std::nullopt);
        EXPECT_FALSE(store.lastError());
    }
}

TEST(ProjectStoreSave, AFolderThatCannotBeMadeFailsTheSave) {
    TempFolder dir;
    ProjectStore store(dir.path());
    Project p = makeProject("blocked", at(10h));
    // The folder is needed before anything can be queued, so this failure is known inside save: it
    // returns false and the project never enters the list.
    writeText(store.folder(p.id), "a file where the folder should be");
    EXPECT_FALSE(store.save(p));
    ASSERT_TRUE(store.lastError());
    EXPECT_TRUE(store.lastError()->starts_with("The project could not be saved: "));
    EXPECT_TRUE(store.projects().empty());
}

// A write that fails undoes only its own save: a new project leaves the list again, and a failed
// older save does not undo a newer one that was written.
TEST(ProjectStoreSave, AFailedWriteUndoesOnlyItsOwnSave) {
    TempFolder dir;
    ProjectStore store(dir.path());
    Project p = makeProject("new", at(10h));
    // The project's folder exists, so save accepts; only the later write fails, on the folder
    // standing at project.json.
    fs::create_directories(store.folder(p.id) / "project.json" / "in-the-way");
    ASSERT_TRUE(store.save(p));
    EXPECT_EQ(names(store), (std::vector<std::string>{"new"}));
    // Besides waiting for the writer, flushSaves delivers the outcome: the list and lastError are
    // up to date when it returns, without running the event loop here.
    store.flushSaves();
    EXPECT_TRUE(store.projects().empty());
    ASSERT_TRUE(store.lastError());

    store.setLastError(std::nullopt);
    // With the obstacle gone, the same project can be saved again; the earlier failure must not
    // take this entry out.
    fs::remove_all(store.folder(p.id) / "project.json");
    ASSERT_TRUE(store.save(p));
    store.flushSaves();
    EXPECT_FALSE(store.lastError());
    EXPECT_EQ(names(store), (std::vector<std::string>{"new"}));
}

// Many saves in a row are written in order and the last one is what the file holds, and a
// deletion while saves wait leaves no folder behind and reports nothing.
TEST(ProjectStoreSave, QueuedSavesEndWithTheLastAndADeletionDropsThem) {
    TempFolder dir;
    ProjectStore store(dir.path());
    Project p = makeProject("v0", at(10h));
    p.meta.cursor.assign(200000, CursorSample{1.25, 0.5, 0.5});  // big enough to keep the writer busy
    for (int i = 1; i <= 20; ++i) {
        p.name = "v";  // appended: GCC 12's Release build wrongly reports "v" + a temporary string
        p.name += std::to_string(i);
        ASSERT_TRUE(store.save(p));
    }
    store.flushSaves();
    // Twenty versions were queued under one id. Had an older one been written last, the name here
    // would be lower than v20.
    EXPECT_EQ(decodeProject(readText(store.folder(p.id) / "project.json")).name, "v20");

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.save(p));
    store.deleteProject(p.id);
    // Flushing after the deletion gives any write still waiting its chance to bring the folder
    // back or report an error; neither may happen.
    store.flushSaves();
    EXPECT_FALSE(fs::exists(store.folder(p.id)));
    EXPECT_FALSE(store.lastError());
    EXPECT_TRUE(store.projects().empty());
}

TEST(ProjectStoreRename, TrimsCutsAndIgnoresEmptyNames) {
    const std::string eAcute = "e\u0301";
    std::string long130, long120, marks130, marks120;
    // Ten characters more than the limit of 120. The cycling letters make a cut from the wrong end
    // visible, which a row of equal letters would hide.
    for (int i = 0; i < 130; ++i) {
        long130 += static_cast<char>('a' + i % 26);
        marks130 += eAcute;
        if (i < 120) {
            long120 += static_cast<char>('a' + i % 26);
            marks120 += eAcute;
        }
    }
    // The row with two leading blanks fixes the order of steps: trim, then cut. Cutting first
    // would spend two of the 120 characters on blanks and leave 118 accented letters.
    struct Case {
        std::string in, expected;
    } cases[] = {
        {"  Launch demo \n", "Launch demo"},
        {long130, long120},
        {"  " + marks130, marks120},
        {"   \t\n ", "Original"},
        {"", "Original"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        TempFolder dir;
        Project p = makeProject("Original", at(10h));
        plant(dir.path(), p);
        ProjectStore store(dir.path());
        store.rename(p.id, c.in);
        EXPECT_EQ(store.project(p.id)->name, c.expected);
        store.flushSaves();
        // A blank name leaves the planted file as it was, so this line reads "Original" for those
        // rows and the new name for the others.
        EXPECT_EQ(decodeProject(readText(store.folder(p.id) / "project.json")).name, c.expected);
        EXPECT_FALSE(store.lastError());
    }
}

TEST(ProjectStoreRename, UnknownProjectDoesNothing) {
    TempFolder dir;
    ProjectStore store(dir.path());
    Signals seen(store);
    const UUID unknown = UUID::random();
    store.rename(unknown, "Name");
    EXPECT_TRUE(store.projects().empty());
    // Passing an unknown id on to save would have made this folder and put a nameless stranger in
    // the list.
    EXPECT_FALSE(fs::exists(store.folder(unknown)));
    EXPECT_EQ(seen.projects, 0);
}

TEST(ProjectStoreDelete, RemovesFolderAndEntryAndClearsTheSelection) {
    TempFolder dir;
    Project keep = makeProject("keep", at(11h));
    Project gone = makeProject("gone", at(10h));
    plant(dir.path(), keep);
    plant(dir.path(), gone);
    writeText(dir.path() / gone.id.text() / "screen.mov", "movie");
    ProjectStore store(dir.path());
    Signals seen(store);

    store.setSelection(gone.id);
    EXPECT_EQ(seen.selection, 1);
    store.deleteProject(gone.id);
    EXPECT_FALSE(fs::exists(store.folder(gone.id)));
    EXPECT_TRUE(fs::exists(store.folder(keep.id) / "project.json"));
    EXPECT_EQ(names(store), std::vector<std::string>{"keep"});
    EXPECT_FALSE(store.selection());
    // The first signal came from selecting the project, the second from the deletion clearing that
    // selection.
    EXPECT_EQ(seen.selection, 2);
    EXPECT_EQ(seen.projects, 1);

    // Another project selected: the selection stays. Unknown identifier: the list stays.
    store.setSelection(keep.id);
    store.deleteProject(UUID::random());
    EXPECT_EQ(names(store), std::vector<std::string>{"keep"});
    EXPECT_EQ(store.selection(), keep.id);
    // Still the one signal from the first deletion: an id that is not listed changes nothing, so
    // nothing is announced.
    EXPECT_EQ(seen.projects, 1);
}

TEST(ProjectStoreDelete, DropsTheEntryEvenWhenTheFolderIsAlreadyGone) {
    TempFolder dir;
    Project p = makeProject("vanishing", at(10h));
    plant(dir.path(), p);
    ProjectStore store(dir.path());
    // Removed behind the store's back. A missing folder must not stop the deletion, or the entry
    // could not be taken off the list.
    fs::remove_all(store.folder(p.id));
    store.deleteProject(p.id);
    EXPECT_TRUE(store.projects().empty());
}

TEST(ProjectStoreFolders, NewFolderIsMadeInsideTheRoot) {
    TempFolder dir;
    ProjectStore store(dir.path() / "Projects");
    const auto a = store.newFolder();
    const auto b = store.newFolder();
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(fs::is_directory(a.folder));
    // The folder's name is the id's text, the same form that loading recognises, so a project
    // saved there later is found again.
    EXPECT_EQ(a.folder, store.root() / a.id.text());
    EXPECT_EQ(a.folder, store.folder(a.id));
    EXPECT_TRUE(store.projects().empty());  // not a project until it is saved
}

TEST(ProjectStoreFolders, BackgroundPicturesAreNamedAndKept) {
    TempFolder dir;
    ProjectStore store(dir.path());
    const auto made = store.newFolder();
    // The escape ends after 89 because P is no hexadecimal digit. That byte alone is not valid
    // UTF-8, so handling the picture as text would alter it.
    const std::string bytes = "\x89PNG picture bytes";
    // The span only borrows the string's memory, so bytes has to live through all the calls below.
    const auto span = std::as_bytes(std::span(bytes.data(), bytes.size()));

    // Extensions are lower-cased, and an empty one becomes "png".
    struct Case {
        std::string ext, expectedExt;
    } cases[] = {{"PNG", "png"}, {"Jpeg", "jpeg"}, {"", "png"}, {"heic", "heic"}};
    std::vector<std::string> stored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        const auto name = store.setBackgroundImage(span, c.ext, made.id);
        ASSERT_TRUE(name);
        EXPECT_TRUE(isPictureName(*name, c.expectedExt)) << *name;
        EXPECT_EQ(readText(made.folder / *name), bytes);
        stored.push_back(*name);
    }
    for (const auto& name : stored) EXPECT_TRUE(fs::exists(made.folder / name));  // earlier ones stay
    EXPECT_EQ(hiddenEntries(made.folder), 0);
    EXPECT_FALSE(store.lastError());
}

TEST(ProjectStoreFolders, BackgroundPictureFailures) {
    TempFolder dir;
    ProjectStore store(dir.path());
    Signals seen(store);
    const std::string bytes = "picture";
    const auto span = std::as_bytes(std::span(bytes.data(), bytes.size()));

    // No folder was ever made for this id. Keeping a picture must fail rather than create one,
    // which would leave a folder without a project.
    const UUID noFolder = UUID::random();
    EXPECT_FALSE(store.setBackgroundImage(span, "png", noFolder));
    ASSERT_TRUE(store.lastError());
    EXPECT_TRUE(store.lastError()->starts_with("The picture could not be kept: ")) << *store.lastError();
    EXPECT_FALSE(fs::exists(store.folder(noFolder)));
    EXPECT_EQ(seen.lastError, 1);

    // An extension is one name piece; a separator in it never reaches outside the folder.
    const auto made = store.newFolder();
    store.setLastError(std::nullopt);
    EXPECT_FALSE(store.setBackgroundImage(span, "png/../../../escaped", made.id));
    ASSERT_TRUE(store.lastError());
    EXPECT_TRUE(store.lastError()->starts_with("The picture could not be kept: "));
    EXPECT_TRUE(fs::is_empty(made.folder));
    // Followed literally, the path would go up from the picture's name to the project's folder,
    // then to the root, then to the root's parent, and end here.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped"));
}

// Sets an environment variable back to what it was.
struct SavedEnv {
    // Only the pointer is kept, so the name must outlive the guard; a string literal does.
    const char* name;
    // Empty means the variable was not set at all, which is different from being set to an empty
    // string.
    std::optional<std::string> saved;
    explicit SavedEnv(const char* n) : name(n) {
        // Copied into a string because a later setenv may invalidate the pointer that getenv
        // returned.
        if (const char* v = std::getenv(n)) saved = v;
    }
    // Runs when the test's scope ends, also after a failed ASSERT returns early, so later tests
    // see the former environment.
    ~SavedEnv() { saved ? ::setenv(name, saved->c_str(), 1) : ::unsetenv(name); }
};

TEST(ProjectStoreRoot, DefaultRootFollowsTheUsersDataFolder) {
    SavedEnv xdg("XDG_DATA_HOME"), home("HOME");

    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_DATA_HOME", "/data/xdg", 1);
    // An absolute XDG_DATA_HOME is used in preference to HOME.
    EXPECT_EQ(ProjectStore::defaultRoot(), fs::path("/data/xdg/Corvella/Projects"));
    ::setenv("XDG_DATA_HOME", "relative/xdg", 1);  // not absolute: ignored
    EXPECT_EQ(ProjectStore::defaultRoot(), fs::path("/home/someone/.local/share/Corvella/Projects"));
    ::setenv("XDG_DATA_HOME", "", 1);
    // An empty value counts as unset and falls back to .local/share under HOME.
    EXPECT_EQ(ProjectStore::defaultRoot(), fs::path("/home/someone/.local/share/Corvella/Projects"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(ProjectStore::defaultRoot(), fs::path("/home/someone/.local/share/Corvella/Projects"));
}

TEST(ProjectStoreRoot, SharedStoreIsOneStoreInTheDataFolder) {
    SavedEnv xdg("XDG_DATA_HOME");
    TempFolder dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // The variable must already be set when the shared store is first made, because its root is
    // taken from the data folder.
    ProjectStore& shared = ProjectStore::shared();
    // Compares addresses: a second call must give the same object, not an equal one.
    EXPECT_EQ(&shared, &ProjectStore::shared());
    EXPECT_EQ(shared.root(), dir.path() / "Corvella" / "Projects");
    EXPECT_TRUE(fs::is_directory(shared.root()));
}

}  // namespace
}  // namespace cvl
