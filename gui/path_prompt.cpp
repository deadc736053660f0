#include "gui/path_prompt.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFileDialog>
#include <QListView>
#include <QTreeView>

namespace tarvell::gui {

void QtPathPrompt::prompt(PathPromptOptions opts, std::function<void(PathPromptResult)> done) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    done(std::unexpected(std::string("no dialog support")));
    return;
  }
  auto* dlg = new QFileDialog();
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setOption(QFileDialog::DontUseNativeDialog, false);
  if (opts.directories && !opts.files) {
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly, true);
    // Folder mode selects one folder; Qt's own dialog can select several
    // once its views allow it (a native one cannot be told to).
    if (opts.multiple) dlg->setOption(QFileDialog::DontUseNativeDialog, true);
  } else {
    dlg->setFileMode(opts.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  dlg->setLabelText(QFileDialog::Accept, QString::fromUtf8(opts.accept_label.data(), static_cast<qsizetype>(opts.accept_label.size())));
  bool multiple = opts.multiple;
  auto once = std::make_shared<std::function<void(PathPromptResult)>>(std::move(done));
  QObject::connect(dlg, &QFileDialog::finished, [dlg, once, multiple](int result) {
    if (!*once) return;
    auto fn = std::exchange(*once, nullptr);
    if (result != QDialog::Accepted) {
      fn(std::optional<std::vector<std::filesystem::path>>{});
      return;
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& f : dlg->selectedFiles()) paths.emplace_back(f.toStdString());
    if (!multiple && paths.size() > 1) paths.resize(1);
    fn(std::optional(std::move(paths)));
  });
  dlg->open();
  // The file mode resets the views' selection mode, so this comes last.
  if (multiple && opts.directories && !opts.files) {
    // The dialog's own names for its list and detail views (not the sidebar).
    if (auto* list = dlg->findChild<QListView*>("listView")) list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    if (auto* tree = dlg->findChild<QTreeView*>("treeView")) tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
}

}  // namespace tarvell::gui
