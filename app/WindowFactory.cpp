#include "app/WindowFactory.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/MenuBar1.h"
#include "fileswin/FilesWin.h"
#include "framework/MenuActions.h"

namespace {

std::shared_ptr<WindowFactory> gFactory;

// A plain window with the menu bar, a line of text and its own Close item.
QWidget* plainWindow(const QString& title, const QString& text) {
  auto* window = new QWidget;
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);
  MenuBar1::InstallOn(window);
  auto* label = new QLabel(text, window);
  label->setWordWrap(true);
  label->setMargin(16);
  window->layout()->addWidget(label);
  window->resize(480, 200);
  MenuActions::Bind(window, QStringLiteral("FileClose"), [window] { return window->close(); });
  return window;
}

class Browsers : public WindowFactory {
 public:
  void ShowDisks(const std::shared_ptr<DisksHost>&) override {
    if (!mDisks)
      mDisks = plainWindow(QStringLiteral("Disks"), QStringLiteral("The disk list is not built yet."));
    mDisks->show();
    mDisks->raise();
    mDisks->activateWindow();
  }

  bool DisksWindowIsOpen() override { return mDisks && mDisks->isVisible(); }

  void OpenBrowser(const std::string& path, int64_t byteOffset, int sourceFd) override {
    MenuBar1::InstallOn(new FilesWin(path, byteOffset, sourceFd));  // shows itself, goes when closed
  }

  bool OpenPathDialog(std::string& path, std::string& sectorOffset) override {
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Open By Path"));
    auto* form = new QFormLayout(&dialog);
    auto* pathField = new QLineEdit(QString::fromStdString(path));
    auto* offsetField = new QLineEdit(QString::fromStdString(sectorOffset));
    form->addRow(QStringLiteral("Path:"), pathField);
    form->addRow(QStringLiteral("Start sector:"), offsetField);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    const bool ok = dialog.exec() == QDialog::Accepted;
    path = pathField->text().toStdString();
    sectorOffset = offsetField->text().toStdString();
    return ok;
  }

 private:
  QPointer<QWidget> mDisks;
};

}  // namespace

WindowFactory& WindowFactory::Current() {
  if (!gFactory) gFactory = BrowserWindows();
  return *gFactory;
}

void WindowFactory::Install(std::shared_ptr<WindowFactory> factory) { gFactory = std::move(factory); }

std::shared_ptr<WindowFactory> BrowserWindows() { return std::make_shared<Browsers>(); }
