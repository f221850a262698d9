#include "core/IdContext.h"

namespace httpserver {

TIdContext::TIdContext(std::unique_ptr<TIdTCPConnection> connection, TIdYarn* yarn,
                       TIdContextThreadList* list)
    : TIdTask(yarn), connection_(std::move(connection)), homeList_(list) {
  if (homeList_ != nullptr) homeList_->Add(this);
}

TIdContext::~TIdContext() {
  // Leave the list first: a thread that holds the list's lock to close connections must never meet
  // a connection that is being destroyed.
  if (homeList_ != nullptr) homeList_->Remove(this);
  if (!ConnectionOwned) (void)connection_.release();
  connection_.reset();
  ConnectionIntercept.reset();
}

void TIdContext::TaskPrepare() {
  if (BeforeRunCallback) BeforeRunCallback(*this);
}

bool TIdContext::TaskStep() {
  return RunCallback ? RunCallback(*this) : true;
}

void TIdContext::TaskFinish() {
  if (AfterRunCallback) AfterRunCallback(*this);
}

}  // namespace httpserver
