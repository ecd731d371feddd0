#include "framework/MenuActions.h"

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <map>
#include <set>
#include <vector>

namespace MenuActions {

namespace {

struct Binding {
  const QObject* owner;  // nullptr: the application
  Handler handler;
  Enabler enabled;
};

// Lives as a child of the application object, so the actions go with it.
class Registry : public QObject {
 public:
  explicit Registry(QObject* parent) : QObject(parent) {}
  ~Registry() override;

  std::map<QString, QAction*> actions;
  std::map<QString, std::vector<Binding>> bindings;
  std::set<const QObject*> watched;

  void Forget(const QObject* owner) {
    watched.erase(owner);
    for (auto& [name, list] : bindings) std::erase_if(list, [owner](const Binding& b) { return b.owner == owner; });
  }
};

Registry* gRegistry = nullptr;

Registry::~Registry() { gRegistry = nullptr; }

Registry& TheRegistry() {
  if (!gRegistry) gRegistry = new Registry(QCoreApplication::instance());
  return *gRegistry;
}

const Binding* FindBinding(const QString& name, const QObject* owner) {
  auto& all = TheRegistry().bindings;
  auto it = all.find(name);
  if (it == all.end()) return nullptr;
  for (const auto& b : it->second)
    if (b.owner == owner) return &b;
  return nullptr;
}

// The focused control and the widgets that hold it, then the front window;
// the application comes after them. Guarded, as a handler may close a window.
std::vector<QPointer<const QObject>> WidgetChain() {
  std::vector<QPointer<const QObject>> chain;
  QWidget* front = QApplication::activeWindow();
  bool frontSeen = false;
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
    chain.emplace_back(w);
    if (w == front) frontSeen = true;
    if (w->isWindow()) break;
  }
  if (front && !frontSeen) chain.emplace_back(front);
  return chain;
}

}  // namespace

QAction* Action(const QString& name) {
  auto& reg = TheRegistry();
  auto it = reg.actions.find(name);
  if (it != reg.actions.end()) return it->second;
  auto* action = new QAction(&reg);
  action->setObjectName(name);
  QObject::connect(action, &QAction::triggered, &reg, [name] { Dispatch(name); });
  reg.actions.emplace(name, action);
  return action;
}

QAction* Find(const QString& name) {
  auto& reg = TheRegistry();
  auto it = reg.actions.find(name);
  return it == reg.actions.end() ? nullptr : it->second;
}

void Bind(const QObject* owner, const QString& name, Handler handler, Enabler enabled) {
  auto& reg = TheRegistry();
  auto& list = reg.bindings[name];
  std::erase_if(list, [owner](const Binding& b) { return b.owner == owner; });
  list.push_back({owner, std::move(handler), std::move(enabled)});
  if (owner && reg.watched.insert(owner).second)
    QObject::connect(owner, &QObject::destroyed, &reg, [&reg, owner] { reg.Forget(owner); });
}

void Unbind(const QObject* owner, const QString& name) {
  auto& all = TheRegistry().bindings;
  auto it = all.find(name);
  if (it != all.end()) std::erase_if(it->second, [owner](const Binding& b) { return b.owner == owner; });
}

bool Dispatch(const QString& name) {
  auto offer = [&name](const QObject* owner) {
    const Binding* b = FindBinding(name, owner);
    if (!b || !b->handler) return false;
    Handler handler = b->handler;  // the handler may rebind or destroy its owner
    return handler();
  };
  for (const auto& owner : WidgetChain())
    if (owner && offer(owner)) return true;
  return offer(nullptr);
}

bool IsEnabled(const QString& name) {
  auto decide = [&name](const QObject* owner, bool* answer) {
    const Binding* b = FindBinding(name, owner);
    if (!b) return false;
    Enabler enabled = b->enabled;
    *answer = !enabled || enabled();
    return true;
  };
  bool answer = false;
  for (const auto& owner : WidgetChain())
    if (owner && decide(owner, &answer)) return answer;
  decide(nullptr, &answer);
  return answer;
}

void UpdateEnabling() {
  auto& reg = TheRegistry();
  // Every item, bound or not: one that nothing in front can take (Refresh
  // Disks before any disk list exists) must not look choosable.
  for (auto& [name, action] : reg.actions) action->setEnabled(IsEnabled(name));
}

}  // namespace MenuActions
