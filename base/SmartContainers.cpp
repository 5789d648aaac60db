// SmartPointer_Queue and SmartPointer_FreePool (see SmartContainers.h).
#include "SmartContainers.h"

// The queue takes its own reference before locking. Pop takes from the tail, so entries leave
// oldest first, and Pop hands that reference to the caller, who must Release it.
void SmartPointer_Queue::Push(SmartPointer* object) {
  if (!object) return;
  object->AddRef();
  AutoLock hold(m_lock);
  m_list.PushFront(object);  // newest at the head, oldest at the tail
}

SmartPointer* SmartPointer_Queue::Pop() {
  AutoLock hold(m_lock);
  return m_list.PopBack();
}

void SmartPointer_Queue::Clear() {
  while (SmartPointer* object = Pop()) object->Release();
}

uint32_t SmartPointer_Queue::Count() {
  AutoLock hold(m_lock);
  return m_list.Count();
}

// A null object or a pool already holding m_maximum objects is refused without taking a reference,
// so the caller keeps ownership. Take pops from the front, oldest first.
bool SmartPointer_FreePool::Put(SmartPointer* object) {
  if (!object) return false;
  AutoLock hold(m_lock);
  if (m_list.Count() >= m_maximum) return false;
  object->AddRef();
  m_list.PushBack(object);
  return true;
}

SmartPointer* SmartPointer_FreePool::Take() {
  AutoLock hold(m_lock);
  return m_list.PopFront();
}

// Each entry's pool reference is released.
void SmartPointer_FreePool::Clear() {
  while (SmartPointer* object = Take()) object->Release();
}

uint32_t SmartPointer_FreePool::Count() {
  AutoLock hold(m_lock);
  return m_list.Count();
}
