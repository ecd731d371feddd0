#pragma once
// How a window tells an action which containers it applies to.

#include <cstdint>
#include <memory>
#include <vector>

#include "containers/Container.h"

class QWidget;
class ContainerProvision;
using ContainerProvisionRef = std::shared_ptr<ContainerProvision>;

class ContainerProvision {
 public:
  virtual ~ContainerProvision() = default;
  virtual ContainerRef CurrentContainer() = 0;  // may be nothing
  // One provider per item the action affects.
  virtual std::vector<ContainerProvisionRef> AffectedContainerProviders() = 0;
  virtual int64_t CurrentBlockNumber() = 0;  // -1 when no block is current
  // The window that offers the containers (owned by Qt, not by the provider).
  virtual QWidget* Window() = 0;
};

// One container, one window and one block number; names itself as the only
// provider affected.
class ContainerProvider : public ContainerProvision, public std::enable_shared_from_this<ContainerProvider> {
 public:
  ContainerProvider(ContainerRef container, QWidget* window, int64_t blkNum)
      : mWindow(window), mBlkNum(blkNum), mContainer(std::move(container)) {}

  ContainerRef CurrentContainer() override { return mContainer; }
  int64_t CurrentBlockNumber() override { return mBlkNum; }
  QWidget* Window() override { return mWindow; }
  std::vector<ContainerProvisionRef> AffectedContainerProviders() override { return {shared_from_this()}; }

 private:
  QWidget* mWindow;
  int64_t mBlkNum;
  ContainerRef mContainer;
};
