// The Qt path prompt in a real QApplication (offscreen): a folder prompt
// that asks for several folders lets the user select several.
#include "gui/path_prompt.h"

#include <QApplication>
#include <QFileDialog>
#include <QListView>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace tarvell::gui {
namespace {

namespace fs = std::filesystem;

// Runs Qt's event loop on the calling thread while it waits, because the dialog and its callback
// make progress only there. The predicate is tested before the deadline, so a condition that
// already holds returns true without handling an event.
bool wait_for(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The prompt hands back no dialog, so the tests look for one by type among the top-level widgets.
// Null means none is visible yet, which is why callers poll this.
QFileDialog* open_dialog() {
  for (auto* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

class QtPathPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tarvell-prompt-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "one");
    fs::create_directories(root / "two");
    // Never selected, so the final comparison also shows that unselected folders stay out of the
    // answer.
    fs::create_directories(root / "three");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(QtPathPromptTest, SeveralFoldersReachTheCallback) {
  std::optional<PathPromptResult> got;
  PathPromptOptions opts;  // folders only, several, "Add"
  // The QtPathPrompt temporary is destroyed when this statement ends, long before the dialog is
  // answered. The callback writes to a local by reference, so `got` has to outlive the prompt.
  QtPathPrompt().prompt(opts, [&](PathPromptResult r) { got = std::move(r); });
  QFileDialog* dlg = nullptr;
  ASSERT_TRUE(wait_for([&] { return (dlg = open_dialog()) != nullptr; }));
  EXPECT_EQ(dlg->labelText(QFileDialog::Accept), "Add");
  dlg->setDirectory(QString::fromStdString(root.string()));
  auto* list = dlg->findChild<QListView*>("listView");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
  // The file system model fills in the background.
  auto row_of = [&](const char* name) -> QModelIndex {
    auto* model = list->model();
    QModelIndex parent = list->rootIndex();
    for (int r = 0; r < model->rowCount(parent); ++r) {
      QModelIndex i = model->index(r, 0, parent);
      if (i.data().toString() == name) return i;
    }
    return {};
  };
  ASSERT_TRUE(wait_for([&] { return row_of("one").isValid() && row_of("two").isValid(); }));
  // Select without Clear adds to the selection, so the second call keeps "one". Indexes are looked
  // up afresh because rows may move while the model fills.
  list->selectionModel()->select(row_of("one"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list->selectionModel()->select(row_of("two"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // accept() is protected in QFileDialog but public in QDialog; the cast makes the call compile
  // and virtual dispatch still reaches the override.
  static_cast<QDialog*>(dlg)->accept();  // the dialog's own check of the choice runs
  ASSERT_TRUE(wait_for([&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value()) << got->error();
  ASSERT_TRUE(got->value().has_value());
  std::vector<fs::path> paths = *got->value();
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<fs::path>{root / "one", root / "two"}));
}

TEST_F(QtPathPromptTest, ACancelledPromptAnswersNone) {
  std::optional<PathPromptResult> got;
  QtPathPrompt().prompt({}, [&](PathPromptResult r) { got = std::move(r); });
  QFileDialog* dlg = nullptr;
  ASSERT_TRUE(wait_for([&] { return (dlg = open_dialog()) != nullptr; }));
  dlg->reject();
  ASSERT_TRUE(wait_for([&] { return got.has_value(); }));
  // A cancel is a value holding an empty optional, not an error.
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE(got->value().has_value());
}

}  // namespace
}  // namespace tarvell::gui

int main(int argc, char** argv) {
  // Has to precede QApplication, which picks its platform plugin on construction.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
