// Decision-model questions, input, answers and output.
#include <cmath>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/dm_input.hpp"
#include "qorv_zavodizod/schema/dm_output.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema {
namespace {

namespace conv = utils::conv;
using exceptions::ZavodizodValueError;
using utils::AnyMap;
using utils::Extra;
using utils::RecordReader;
using utils::ValidationError;
using utils::Value;

// Throws the plain error shared by the checks below; it carries no field name, so the constructors
// catch it and add one.
[[noreturn]] void fail(std::string message) { throw qorv_core::ValueError(std::move(message)); }

// Checks a probability; NaN fails.
void check_probability(double p) {
  // The comparisons are negated because NaN makes both >= and <= false. NaN therefore fails the
  // inner test too and gets the lower-bound message, while 1.5 passes it and gets the upper-bound
  // one.
  if (!(p >= 0.0 && p <= 1.0)) {
    if (!(p >= 0.0)) fail("Input should be greater than or equal to 0");
    fail("Input should be less than or equal to 1");
  }
}

// Strict real: integers and reals, never booleans or texts.
double strict_number(const Value& v) {
  if (!v.is_number()) fail("Input should be a valid number, got " + v.kind_name());
  return v.as_number();
}

double probability(const Value& v) {
  const double p = strict_number(v);
  check_probability(p);
  return p;
}

std::string strict_string(const Value& v) {
  if (!v.is_string()) fail("Input should be a valid string, got " + v.kind_name());
  return v.as_string();
}

std::optional<AnyMap> optional_map(const Value& v) {
  // Null means the same as leaving the map out; other kinds that are not maps are errors.
  if (v.is_null()) return std::nullopt;
  if (!v.is_map()) fail("Input should be a valid dictionary, got " + v.kind_name());
  return v.as_map();
}

void check_criteria(const Value& criteria) {
  if (criteria.is_map()) {
    // A key may stand alone with a null value. List entries below get no such exception and go
    // straight to the content check.
    for (const auto& [key, value] : criteria.as_map())
      if (!value.is_null()) check_dm_content(value);
    return;
  }
  if (criteria.is_list()) {
    for (const auto& entry : criteria.as_list()) check_dm_content(entry);
    return;
  }
  fail("Input should be a valid dictionary or list, got " + criteria.kind_name());
}

// The tag of a map: absent is the record's own; anything else must equal it.
void check_tag(RecordReader& r, std::string_view tag) {
  // Records a mismatch instead of throwing, so the caller can go on and collect errors from the
  // remaining fields.
  if (const Value* v = r.raw("type")) {
    if (!v->is_string() || v->as_string() != tag)
      r.add_error("type", "Input should be " + qorv_core::pyrepr::quote(tag) + ", got " + v->repr());
  }
}

}  // namespace

void check_dm_content(const Value& value) {
  // Text and attachments are accepted as they are, while maps and lists are handed to
  // check_dm_value(). A bare number or boolean is refused at this level.
  if (value.is_string() || is_attachment_value(value)) return;
  if (value.is_map() || value.is_list()) {
    check_dm_value(value);
    return;
  }
  fail("Input should be a text, Attachment, map or list, got " + value.kind_name());
}

// ---- DMQuestion ----

DMQuestion::DMQuestion(DMQuestionType type_, DMContent instructions_, std::optional<Value> criteria_)
    : type(type_), instructions(std::move(instructions_)), criteria(std::move(criteria_)) {
  // A null criteria value is stored as absent, so validate_criteria() has just one form of "no
  // criteria" to handle.
  if (criteria && criteria->is_null()) criteria.reset();
  std::vector<utils::FieldError> errors;
  // Instructions and criteria are checked in separate try blocks so that one exception can report
  // both fields.
  try {
    check_dm_content(instructions);
  } catch (const qorv_core::ValueError& e) {
    errors.push_back({"instructions", e.message().value_or("")});
  }
  if (criteria) {
    try {
      check_criteria(*criteria);
    } catch (const qorv_core::ValueError& e) {
      errors.push_back({"criteria", e.message().value_or("")});
    }
  }
  if (!errors.empty()) throw ValidationError("DMQuestion", std::move(errors));
  // The rules that tie criteria to the question type run once both fields have a valid shape. A
  // failure gets an empty field name, as it concerns the record as a whole, and keeps the original
  // exception as its cause.
  try {
    validate_criteria();
  } catch (const ZavodizodValueError& e) {
    throw ValidationError("DMQuestion", {{"", e.message().value_or(""), std::current_exception()}});
  }
}

// Criteria may be left out for this type, while choice() and score() take them as a required
// argument.
DMQuestion DMQuestion::noul(DMContent instructions, std::optional<Value> criteria) {
  return DMQuestion(DMQuestionType::NOUL, std::move(instructions), std::move(criteria));
}
DMQuestion DMQuestion::choice(DMContent instructions, Value criteria) {
  return DMQuestion(DMQuestionType::CHOICE, std::move(instructions), std::move(criteria));
}
DMQuestion DMQuestion::score(DMContent instructions, Value criteria) {
  return DMQuestion(DMQuestionType::SCORE, std::move(instructions), std::move(criteria));
}

// Gathers the errors of all three fields before failing. Content is checked here to tie each error
// to its field, and again in the constructor, which also applies the rules between type and
// criteria.
DMQuestion DMQuestion::model_validate(const AnyMap& data) {
  RecordReader r("DMQuestion", data, Extra::forbid);
  std::optional<DMQuestionType> type;
  if (const Value* v = r.raw("type"))
    r.guard("type", [&] { type = conv::enumeration<DMQuestionType>(*v); });
  else
    r.add_error("type", "Field required");
  Value instructions;
  if (const Value* v = r.raw("instructions"))
    r.guard("instructions", [&] {
      check_dm_content(*v);
      instructions = *v;
    });
  else
    r.add_error("instructions", "Field required");
  std::optional<Value> criteria;
  if (const Value* v = r.raw("criteria"); v != nullptr && !v->is_null())
    r.guard("criteria", [&] {
      check_criteria(*v);
      criteria = *v;
    });
  // Has to throw if an error was recorded: type is empty after a missing or bad value, and the
  // next line dereferences it.
  r.finish();
  return DMQuestion(*type, std::move(instructions), std::move(criteria));
}

const DMQuestion& DMQuestion::validate_criteria() const {
  // Criteria are optional here, and an empty map or a single key passes. A map with just the key
  // "true" is valid; one with the key "yes" is not.
  if (type == DMQuestionType::NOUL && criteria) {
    bool ok = criteria->is_map();
    if (ok)
      for (const auto& key : criteria->as_map().keys())
        if (key != "true" && key != "false") ok = false;
    if (!ok)
      throw ZavodizodValueError(
          "Noul criteria keys must be `true` or `false`. Use `true` or `false` as the keys and retry.");
  } else if (type == DMQuestionType::CHOICE) {
    // Needs a map with at least one key, where SCORE below needs a list with at least one entry.
    // The kind is tested before as_map(), so a list given here produces this message.
    if (!criteria || !criteria->is_map() || criteria->as_map().empty())
      throw ZavodizodValueError(
          "Choice questions must have at least one criterion. Provide at least one criterion and retry.");
  } else if (type == DMQuestionType::SCORE) {
    if (!criteria || !criteria->is_list() || criteria->as_list().empty())
      throw ZavodizodValueError(
          "Score questions must have at least one criterion. Provide at least one criterion and retry.");
  }
  return *this;
}

// ---- DMInput ----

DMInput::DMInput(DMContent state_, DMQuestions questions_, std::optional<AnyMap> hyperparameters_,
                 std::optional<AnyMap> trace_attributes_)
    : state(std::move(state_)),
      questions(std::move(questions_)),
      hyperparameters(std::move(hyperparameters_)),
      trace_attributes(std::move(trace_attributes_)) {
  // Only state is checked, since each DMQuestion already checked itself when it was constructed.
  try {
    check_dm_content(state);
  } catch (const qorv_core::ValueError& e) {
    throw ValidationError("DMInput", {{"state", e.message().value_or("")}});
  }
}

DMInput DMInput::model_validate(const AnyMap& data) {
  RecordReader r("DMInput", data, Extra::forbid);
  Value state;
  if (const Value* v = r.raw("state"))
    r.guard("state", [&] {
      check_dm_content(*v);
      state = *v;
    });
  else
    r.add_error("state", "Field required");
  DMQuestions questions;
  if (const Value* v = r.raw("questions")) {
    if (!v->is_map()) {
      r.add_error("questions", "Input should be a valid dictionary, got " + v->kind_name());
    } else {
      for (const auto& [name, q] : v->as_map()) {
        try {
          // The value may already hold a DMQuestion object, which is used without being parsed
          // again; otherwise it is read as a map.
          if (auto p = q.get_object<DMQuestion>())
            questions.emplace_back(name, *p);
          else
            questions.emplace_back(name, DMQuestion::model_validate(conv::map(q)));
        } catch (const ValidationError& e) {
          // Nested errors get a full path: a bad instructions field in question q1 is reported as
          // questions.q1.instructions, and an error with an empty loc as questions.q1. The loop
          // then goes on to the other questions.
          for (const auto& err : e.errors())
            r.add_error("questions." + name + (err.loc.empty() ? "" : "." + err.loc), err.message);
        } catch (const qorv_core::ValueError& e) {
          r.add_error("questions." + name, e.message().value_or(""));
        }
      }
    }
  } else {
    r.add_error("questions", "Field required");
  }
  std::optional<AnyMap> hyperparameters, trace_attributes;
  if (const Value* v = r.raw("hyperparameters")) r.guard("hyperparameters", [&] { hyperparameters = optional_map(*v); });
  if (const Value* v = r.raw("trace_attributes"))
    r.guard("trace_attributes", [&] { trace_attributes = optional_map(*v); });
  // Comes after every field has been read, so errors from state, the questions and both maps can
  // be reported together.
  r.finish();
  return DMInput(std::move(state), std::move(questions), std::move(hyperparameters), std::move(trace_attributes));
}

// ---- Answers ----

NoulAnswer::NoulAnswer(double noul_) : noul(noul_) {
  try {
    check_probability(noul);
  } catch (const qorv_core::ValueError& e) {
    throw ValidationError("NoulAnswer", {{"noul", e.message().value_or("")}});
  }
}

NoulAnswer NoulAnswer::model_validate(const AnyMap& data) {
  RecordReader r("NoulAnswer", data, Extra::forbid);
  // The tag may be missing when this is called directly, although dm_answer_from_map() needs it to
  // choose this reader.
  check_tag(r, type);
  double noul = 0.0;
  r.field("noul", noul, probability, RecordReader::required);
  r.finish();
  return NoulAnswer(noul);
}

ChoiceAnswer::ChoiceAnswer(std::string choice_, std::optional<double> confidence_,
                           std::vector<std::pair<std::string, double>> probabilities_)
    : choice(std::move(choice_)), confidence(confidence_), probabilities(std::move(probabilities_)) {
  // The negated range tests also catch NaN. Each probability is judged alone, with no condition on
  // the sum, and its error names the label, as in probabilities.red.
  std::vector<utils::FieldError> errors;
  if (confidence && !(*confidence >= 0.0 && *confidence <= 1.0))
    errors.push_back({"confidence", "Input should be a probability from 0 to 1"});
  for (const auto& [label, p] : probabilities)
    if (!(p >= 0.0 && p <= 1.0)) errors.push_back({"probabilities." + label, "Input should be a probability from 0 to 1"});
  if (!errors.empty()) throw ValidationError("ChoiceAnswer", std::move(errors));
}

ChoiceAnswer ChoiceAnswer::model_validate(const AnyMap& data) {
  RecordReader r("ChoiceAnswer", data, Extra::forbid);
  check_tag(r, type);
  std::string choice;
  std::optional<double> confidence;
  std::vector<std::pair<std::string, double>> probabilities;
  r.field("choice", choice, strict_string, RecordReader::required);
  r.nullable("confidence", confidence, probability);
  if (const Value* v = r.raw("probabilities")) {
    if (!v->is_map()) {
      r.add_error("probabilities", "Input should be a valid dictionary, got " + v->kind_name());
    } else {
      // One guard per entry gives each bad probability its own error path. The init-captures
      // rename the loop's structured bindings, which some compilers do not let a lambda capture
      // directly.
      for (const auto& [label, p] : v->as_map())
        r.guard("probabilities." + label,
                [&, &name = label, &value = p] { probabilities.emplace_back(name, probability(value)); });
    }
  }
  r.finish();
  return ChoiceAnswer(std::move(choice), confidence, std::move(probabilities));
}

ScoreAnswer::ScoreAnswer(double score_, std::optional<double> confidence_,
                         std::vector<std::pair<std::int64_t, DMValue>> legend_,
                         std::vector<std::pair<std::int64_t, double>> probabilities_)
    : score(score_), confidence(confidence_), legend(std::move(legend_)), probabilities(std::move(probabilities_)) {
  // score itself has no range check. Integer keys become text in the error path, so a bad legend
  // value under key 3 is reported as legend.3.
  std::vector<utils::FieldError> errors;
  if (confidence && !(*confidence >= 0.0 && *confidence <= 1.0))
    errors.push_back({"confidence", "Input should be a probability from 0 to 1"});
  for (const auto& [key, value] : legend) {
    try {
      check_dm_value(value);
    } catch (const qorv_core::ValueError& e) {
      errors.push_back({"legend." + std::to_string(key), e.message().value_or("")});
    }
  }
  for (const auto& [key, p] : probabilities)
    if (!(p >= 0.0 && p <= 1.0))
      errors.push_back({"probabilities." + std::to_string(key), "Input should be a probability from 0 to 1"});
  if (!errors.empty()) throw ValidationError("ScoreAnswer", std::move(errors));
}

ScoreAnswer ScoreAnswer::model_validate(const AnyMap& data) {
  RecordReader r("ScoreAnswer", data, Extra::forbid);
  check_tag(r, type);
  double score = 0.0;
  std::optional<double> confidence;
  r.field("score", score, strict_number, RecordReader::required);
  r.nullable("confidence", confidence, probability);
  // The constructor takes integer keys but an AnyMap has text keys, so each entry is reported and
  // only an empty or absent map passes. That is why the record is then built from score and
  // confidence alone.
  for (const char* name : {"legend", "probabilities"}) {
    if (const Value* v = r.raw(name)) {
      if (!v->is_map())
        r.add_error(name, "Input should be a valid dictionary, got " + v->kind_name());
      else
        for (const auto& key : v->as_map().keys())
          r.add_error(std::string(name) + "." + key, "Input should be a valid integer key, got a string");
    }
  }
  r.finish();
  return ScoreAnswer(score, confidence);
}

RefusalAnswer RefusalAnswer::model_validate(const AnyMap& data) {
  // The tag is the one key read here, and Extra::forbid turns down others.
  RecordReader r("RefusalAnswer", data, Extra::forbid);
  check_tag(r, type);
  r.finish();
  return {};
}

DMAnswer dm_answer_from_map(const AnyMap& data) {
  // Chooses the reader by tag, then passes on the whole map, so check_tag() sees the same tag
  // again. A missing or non-text tag skips the comparisons and falls to the error, which shows the
  // value found or "no tag".
  const Value* tag = data.find("type");
  if (tag != nullptr && tag->is_string()) {
    const std::string& t = tag->as_string();
    if (t == DMQuestionType::NOUL) return NoulAnswer::model_validate(data);
    if (t == DMQuestionType::CHOICE) return ChoiceAnswer::model_validate(data);
    if (t == DMQuestionType::SCORE) return ScoreAnswer::model_validate(data);
    if (t == RefusalAnswer::type) return RefusalAnswer::model_validate(data);
  }
  throw ValidationError("DMAnswer", {{"type", "Input should be 'noul', 'choice', 'score' or 'refusal', got " +
                                                  (tag != nullptr ? tag->repr() : std::string("no tag"))}});
}

std::string_view dm_answer_type(const DMAnswer& answer) {
  // The static model_validate() functions read type too, so it is a static member and the returned
  // view does not depend on the lifetime of answer.
  return std::visit([](const auto& a) -> std::string_view { return a.type; }, answer);
}

// ---- DMOutput ----

DMOutput::DMOutput(DMAnswers answers_, std::optional<TokenUsage> token_usage_, std::optional<double> duration_,
                   AnyMap metadata_)
    : answers(std::move(answers_)),
      token_usage(std::move(token_usage_)),
      duration(duration_),
      metadata(std::move(metadata_)) {
  // Written as a negated test so that NaN is refused as well; positive infinity passes.
  if (duration && !(*duration >= 0.0))
    throw ValidationError("DMOutput", {{"duration", "Input should be greater than or equal to 0"}});
}

// Searches in stored order, and the first match wins if a name occurs twice. The pointer refers
// into answers, so it stays valid only while that container is unchanged; nullptr means the name
// was not found.
const DMAnswer* DMOutput::answer(std::string_view name) const {
  for (const auto& [key, a] : answers)
    if (key == name) return &a;
  return nullptr;
}

}  // namespace qorv_zavodizod::schema
