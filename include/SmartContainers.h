// SmartContainers: the intrusive-node list sprList<T> and the two thread-safe containers of counted
// objects built on it, SmartPointer_Queue (first in, first out) and SmartPointer_FreePool (a bounded
// pool of reusable objects). Each container holds one reference per object it holds.
#pragma once
#include <cstdint>

#include "Locks.h"
#include "SmartPointer.h"

// Doubly linked list of nodes {previous, next, element}. The list owns its nodes, never its elements,
// unless a removal asks it to delete them (through their virtual destructor, not Release).
template <class T>
class sprList {
 public:
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    T* element = nullptr;
  };

  sprList() = default;
  sprList(const sprList&) = delete;
  sprList& operator=(const sprList&) = delete;
  virtual ~sprList() { Clear(); }

  void PushFront(T* element) {
    Node* node = new Node{nullptr, m_head, element};
    if (m_head) m_head->prev = node; else m_tail = node;
    m_head = node;
    ++m_count;
  }
  void PushBack(T* element) {
    Node* node = new Node{m_tail, nullptr, element};
    if (m_tail) m_tail->next = node; else m_head = node;
    m_tail = node;
    ++m_count;
  }
  // Unlinks the first node holding element; false (and no change) when none does.
  bool Remove(T* element, bool deleteElement = false) {
    for (Node* n = m_head; n; n = n->next) {
      if (n->element == element) {
        DeleteNode(Unlink(n), deleteElement);
        return true;
      }
    }
    return false;
  }
  // Removes the head or tail node and gives its element (null when empty).
  T* PopFront() { return m_head ? TakeNode(m_head) : nullptr; }
  T* PopBack() { return m_tail ? TakeNode(m_tail) : nullptr; }
  // Deletes every node (and its element when asked) and empties the list.
  void RemoveAll(bool deleteElements = false) {
    Node* n = m_head;
    m_head = m_tail = nullptr;
    m_count = 0;
    while (n) {
      Node* next = n->next;
      DeleteNode(n, deleteElements);
      n = next;
    }
  }

  Node* Head() const { return m_head; }
  Node* Tail() const { return m_tail; }
  uint32_t Count() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }

 protected:
  virtual void DeleteNode(Node* node, bool deleteElement) {
    if (deleteElement) delete node->element;
    delete node;
  }

 private:
  void Clear() {
    // Runs in the destructor, where DeleteNode no longer dispatches to a subclass.
    Node* n = m_head;
    while (n) {
      Node* next = n->next;
      delete n;
      n = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
  }
  Node* Unlink(Node* n) {
    if (n->prev) n->prev->next = n->next; else m_head = n->next;
    if (n->next) n->next->prev = n->prev; else m_tail = n->prev;
    n->prev = n->next = nullptr;
    --m_count;
    return n;
  }
  T* TakeNode(Node* n) {
    T* element = n->element;
    DeleteNode(Unlink(n), false);
    return element;
  }

  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  uint32_t m_count = 0;
};

// First-in, first-out queue of counted objects.
class SmartPointer_Queue {
 public:
  SmartPointer_Queue() = default;
  SmartPointer_Queue(const SmartPointer_Queue&) = delete;
  SmartPointer_Queue& operator=(const SmartPointer_Queue&) = delete;
  virtual ~SmartPointer_Queue() { Clear(); }

  // Takes a reference and queues the object; null is ignored.
  virtual void Push(SmartPointer* object);
  // The oldest object with the queue's reference (now the caller's); null when empty.
  virtual SmartPointer* Pop();
  // Releases every queued object.
  virtual void Clear();
  uint32_t Count();

 private:
  MutexSync m_lock;
  sprList<SmartPointer> m_list;
};

// Bounded pool of reusable counted objects.
class SmartPointer_FreePool {
 public:
  explicit SmartPointer_FreePool(uint32_t maximum) : m_maximum(maximum) {}
  SmartPointer_FreePool(const SmartPointer_FreePool&) = delete;
  SmartPointer_FreePool& operator=(const SmartPointer_FreePool&) = delete;
  virtual ~SmartPointer_FreePool() { Clear(); }

  // Pools the object with a reference of its own while fewer than the maximum are pooled; returns
  // whether it was pooled. The caller's reference is untouched either way. Null is ignored.
  virtual bool Put(SmartPointer* object);
  // The first pooled object with the pool's reference (now the caller's); null when empty.
  virtual SmartPointer* Take();
  virtual void Clear();
  uint32_t Count();
  uint32_t Maximum() const { return m_maximum; }

 private:
  const uint32_t m_maximum;
  MutexSync m_lock;
  sprList<SmartPointer> m_list;
};
