// Shared helpers of the invoker core tests.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"

namespace lm_core_test {

// The message of the E thrown by f; fails the test when nothing or something else is thrown.
template <class E, class F>
std::string thrown_message(F&& f) {
  try {
    f();
  } catch (const E& e) {
    // The handler for E stands before the std::exception one because handlers are tried in order
    // and E may derive from it; a type derived from E is accepted here too.
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << typeid(e).name() << ": " << e.what();
    // ADD_FAILURE does not leave the function, so an empty string goes back and the caller's own
    // check still runs.
    return {};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

// Data, file name and extension stay fixed, "bin" even for an image, so that only the MIME type
// varies between cases.
inline qorv_zavodizod::schema::AttachmentPtr attachment(std::string mime_type) {
  qorv_zavodizod::schema::attachment::Attachment::Fields f;
  f.data = "x";
  f.filename = "f";
  f.mime_type = std::move(mime_type);
  f.extension = "bin";
  return qorv_zavodizod::schema::attachment::Attachment::create(std::move(f));
}

inline qorv_zavodizod::schema::AttachmentPtr url_attachment(std::string mime_type) {
  qorv_zavodizod::schema::attachment::Attachment::Fields f;
  f.url = "https://example.com/file";
  f.mime_type = std::move(mime_type);
  return std::make_shared<qorv_zavodizod::schema::attachment::URLAttachment>(std::move(f));
}

// The validator compares this provider string with the provider of the model.
inline qorv_zavodizod::schema::AttachmentPtr uploaded_attachment(std::string provider) {
  return std::make_shared<qorv_zavodizod::schema::attachment::UploadedAttachment>("file-1", std::move(provider));
}

}  // namespace lm_core_test
