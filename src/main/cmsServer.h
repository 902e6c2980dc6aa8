// The process-wide managers and their creation and final saves.
//
// Each manager is created once by Init_cms_obj, in a fixed order, before any
// request can arrive; the accessors return null before that.
#pragma once

namespace korven {

class MessageManager;

MessageManager* SystemMsg();

// Creates every manager that does not exist yet.
void Init_cms_obj();
// Saves every store; a store that fails reports it and the rest still save.
void Persistence_cms_obj();

}  // namespace korven
