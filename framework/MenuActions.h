#pragma once
// The menu items of the shared menu bar, found by their item names
// ("FileClose", "EditSelectAll", ...): one QAction per name, added to every
// window's menu bar. Handlers are bound by (owner, name) and answer whether
// they took the command. A command goes to the focused control and the
// widgets that hold it, then the front window, then the application; the
// first handler that answers true ends it.
//
// Needs a QApplication; main thread only.

#include <QString>

#include <functional>

class QAction;
class QObject;

namespace MenuActions {

using Handler = std::function<bool()>;
// Answers whether the item is enabled while this owner is in the chain.
using Enabler = std::function<bool()>;

// The item of this name, made on the first ask (its objectName is the name);
// choosing it dispatches the name.
QAction* Action(const QString& name);

// The item of this name, or nullptr when none was made.
QAction* Find(const QString& name);

// Binds owner's handler to the name, replacing the owner's earlier one.
// owner nullptr stands for the application object. A widget owner's
// bindings go away with it. Without an enabler the item is enabled while
// the owner is in the chain.
void Bind(const QObject* owner, const QString& name, Handler handler, Enabler enabled = {});
void Unbind(const QObject* owner, const QString& name);

// Offers the command to the chain; true when a handler took it.
bool Dispatch(const QString& name);

// The first owner in the chain with a binding for the name decides; false
// when none has one.
bool IsEnabled(const QString& name);

// Sets the enabled state of every item: enabled exactly when an owner in the
// chain has a binding for it and that binding's enabler agrees. The shell
// calls this when a menu is about to show and when the front window changes.
void UpdateEnabling();

}  // namespace MenuActions
