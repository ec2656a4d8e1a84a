// messages.h: every fixed text the module writes, in one table, whole or as
// the fixed pieces of a text assembled around names and numbers. The debug
// form of a value or an error (Value::..., PythonError { ... }) is assembled
// where it is written; texts the core raises live beside the core code
// (tav/*.h).
#pragma once

namespace tavexec::msg {

// Argument binding: the host's own wording for the same mistakes.
inline constexpr const char* kTooManyPositional = "%s takes %zu positional arguments but %zd %s given";
// %U takes a Python str object, unlike the %s beside it, which takes a C string, so the text has
// to go through Python's own formatter and not printf. For example: Tav.get() got an unexpected
// keyword argument 'x'.
inline constexpr const char* kUnexpectedKeyword = "%s got an unexpected keyword argument '%U'";
inline constexpr const char* kMultipleValues = "%s got multiple values for argument '%s'";
// Ends in a colon and a space because the missing names are appended after formatting. The last %s
// is the word that agrees with the count, argument for 1 and arguments for more.
inline constexpr const char* kMissingArguments = "%s missing %zu required positional %s: ";
// %S takes an object and calls str() on it, which can run Python code and can itself fail.
inline constexpr const char* kArgumentPrefix = "argument '%s': %S";

// Conversions.
inline constexpr const char* kMismatch = "'%s' object cannot be converted to '%s'";
// The combined error of a conversion with several alternatives: its head,
// and for each alternative a line, then its error chain.
inline constexpr const char* kCombinedHead = "failed to extract enum ";
// Starts with the line break and has none at its end, so each alternative opens its own line and
// the finished text has no trailing newline.
inline constexpr const char* kCombinedVariant = "\n- variant ";
// Opens with a closing parenthesis: whatever is written before it has to have opened one.
inline constexpr const char* kCombinedField = "): TypeError: failed to extract field ";
inline constexpr const char* kCombinedCause = ", caused by ";
// A str passes PySequence_Check, so list_from_python tests for str first; without that, "ab" would
// be read as the two items "a" and "b".
inline constexpr const char* kStrAsVector = "a str is not accepted as a sequence of items";
inline constexpr const char* kFunctionToPython =
    "a Tav function value cannot be converted to a Python object";
inline constexpr const char* kNoTypeName = "<failed to extract type name>";
inline constexpr const char* kStrFailed = "<exception str() failed>";
// init_module raises this as a SystemError when the interpreter's id comes back as -1 with no
// Python error set, so that throw_python_error finds one.
inline constexpr const char* kNoExceptionSet = "attempted to fetch exception but none was set";
inline constexpr const char* kBadOperator = "Expected one of: +, -, *, /";
// The leading space is needed: this is a tail for another message, in the form
// Py_EnterRecursiveCall expects.
inline constexpr const char* kValueTooDeep = " while converting a nested sequence";
// Written after an error text cut short in a combined message: "... [N more characters]".
inline constexpr const char* kTextCutBefore = "... [";
// Closes the bracket that kTextCutBefore opens, with the count between them: 12 dropped characters
// give "... [12 more characters]".
inline constexpr const char* kTextCutAfter = " more characters]";

// Faults on the road of a call into Python; each is followed by ": " and the
// debug form of a Python error.
inline constexpr const char* kCallFailed = "Failed while executing Python function with Tav";
inline constexpr const char* kUnwrappedFailure = "Unwrapped a failed conversion result";
inline constexpr const char* kLockedCallFailed =
    "The call of a Python function under the interpreter lock did not succeed";
inline constexpr const char* kApiCallFailed = "Python API call failed";

// Debug form of a Python error and of a function value.
inline constexpr const char* kErrorRecord = "PythonError";
inline constexpr const char* kTracebackAbsent = "absent";
inline constexpr const char* kTracebackPresent = "present";
inline constexpr const char* kFunctionHandle = "PyRef";
inline constexpr const char* kReprFailed =
    "Exception ignored while describing a Python error for a Tav fault: repr() failed";

// The fault boundary.
inline constexpr const char* kFaultQualifiedName = "tavcore.FaultException";
// Deriving from BaseException means that `except Exception` does not catch it. The path grows from
// the inside out: tav_run prepends the statement's index, so a fault in the third statement gets a
// path that starts at 2.
inline constexpr const char* kFaultDoc =
    "Raised when the native code of tavexec fails: a Tav program faulted.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it "
    "usually travels up the whole stack and ends the Python program.\n\n"
    "Its attribute path tells where the fault happened: the steps from the list of "
    "statements run down to the node that raised it (None when unknown).";
inline constexpr const char* kGenericFault = "The native code of tavexec failed";
inline constexpr const char* kResumeReport =
    "Resuming a Tav fault carried by a FaultException raised in Python code\n"
    "Python stack trace below:\n";
inline constexpr const char* kUnwrappedFault = "A Tav fault was unwrapped from Python code";
inline constexpr const char* kFaultTypeFailed = "Failed to initialize new exception type.";
inline constexpr const char* kUnexpectedNative = "tavexec: unexpected native exception";
inline constexpr const char* kFailureWithoutError = "tavexec: failure without error";
inline constexpr const char* kEscapedGuard =
    "tavexec: a fault reached the boundary uncaught; aborting\n";

// Prepared programs.
inline constexpr const char* kLimitType = "%s must be an int or None, not %.200s";
// The bound is inclusive: 1 is accepted and 0 is refused.
inline constexpr const char* kLimitValue = "%s must be at least 1, not %R";
inline constexpr const char* kTimeoutType = "timeout must be a number of seconds or None, not %.200s";
// Unlike the limits above, the bound is exclusive and fractions count: 0.5 passes, 0 does not.
inline constexpr const char* kTimeoutValue = "timeout must be more than 0 seconds, not %R";
inline constexpr const char* kResultsNotSequence = "results must be a sequence of names";
inline constexpr const char* kColumnNotSequence =
    "column %R must be a sequence of values other than a str, not %.200s";
// The arguments alternate name object and Py_ssize_t length, as in: columns of unequal length: 'a'
// has 3 values, 'b' has 2.
inline constexpr const char* kUnequalColumns =
    "columns of unequal length: %R has %zd values, %R has %zd";
inline constexpr const char* kColumnChangedSize =
    "column %R changed size while its records were evaluated";
inline constexpr const char* kFaultsMode = "faults must be 'raise' or 'collect', not %R";
// The third record is reported as record 2.
inline constexpr const char* kRecordNote = "while evaluating record %zd (counted from 0)";

// Rules over Arrow columns.
inline constexpr const char* kNotArrow =
    "data must export Arrow columns (__arrow_c_stream__ or __arrow_c_array__), not %.200s";
inline constexpr const char* kArrowPairExpected =
    "__arrow_c_array__ must return a pair of capsules (schema, array)";
// Reading an Arrow capsule moves the structure out of it, so a second reader would find only a
// released one.
inline constexpr const char* kCapsuleConsumed = "an Arrow capsule was already consumed";
inline constexpr const char* kNotColumns =
    "data must hold columns (an Arrow struct or table), not Arrow format %R";
inline constexpr const char* kUnreadableColumn = "column %R has type %s, which Tav cannot read";
inline constexpr const char* kInputStreamFailed = "reading the Arrow input failed: %s";
// %lld needs a long long, while Arrow counts are int64_t, which is a plain long on some platforms;
// cast them when formatting.
inline constexpr const char* kBatchShape =
    "a batch of the Arrow input has %lld columns where its schema has %lld";
// The final %s takes a detail text, for example: column 'at' at row 4: the timestamp 1500 ns is
// not a whole number of microseconds.
inline constexpr const char* kBadColumnData = "column %R at row %lld: %s";
// The detail of a cell that cannot be read exactly: its value and unit.
inline constexpr const char* kTimestampOutOfRange =
    "the timestamp %lld %s is outside the range of an Int of microseconds";
inline constexpr const char* kTimestampNotMicros =
    "the timestamp %lld %s is not a whole number of microseconds";
// Arrow's date64 counts milliseconds, so a whole day is a multiple of 86400000; 86400001 would
// lose its last millisecond as a date.
inline constexpr const char* kDate64NotDays = "the date64 %lld %s is not a whole number of days";
inline constexpr const char* kRowNote = "while evaluating row %lld (counted from 0)";
inline constexpr const char* kThreadsType = "threads must be an int or None, not %.200s";
inline constexpr const char* kThreadsValue = "threads must be at least 1, not %R";
inline constexpr const char* kErrorColumnType = "error_column must be a str, not %.200s";
inline constexpr const char* kErrorColumnClash = "error_column %R is also the name of a result";
inline constexpr const char* kTypesNotMapping = "types must be a mapping of result names to types, not %.200s";
inline constexpr const char* kTypesUnknownResult = "types names %R, which is not a result";
inline constexpr const char* kTypesBadType =
    "the type of result %R must be 'int64', 'float64', 'bool', 'string', 'null', 'date32', "
    "'timestamp[us]' or 'timestamp[us, UTC]', not %R";
inline constexpr const char* kCannotInfer =
    "cannot infer a column type for result %s: its values are %s%s; give its type with types=";
// Starts with a comma so that it can fill the last %s of kCannotInfer, directly after the kinds of
// values. A float64 has 53 bits of precision: 9007199254740993 (2**53 + 1) has no exact float64.
inline constexpr const char* kInexactInt = ", and an Int is not exactly a float64";
inline constexpr const char* kValueNotHeld = "result %s is %s, which a column of type %s cannot hold";
// Differs from kValueNotHeld in that the caller never chose the type: a first batch of Ints can
// fix a column that a later str does not fit.
inline constexpr const char* kInferredNotHeld =
    "result %s is %s, which its column's type %s, inferred from the first batch, cannot hold; "
    "give its type with types=";
inline constexpr const char* kStreamTaken =
    "the stream of this result was already taken: a result over a stream is read once";
inline constexpr const char* kRowsNotHeld =
    "the rows of this result were read through its stream and are no longer held";
inline constexpr const char* kDateBeyondPython =
    "the date %lld is outside the years 1 to 9999 of datetime.date";
inline constexpr const char* kTimestampBeyondPython =
    "the timestamp %lld is outside the years 1 to 9999 of datetime.datetime";
// Arrow's string type addresses its text with signed 32-bit offsets, which end at 2**31 - 1 bytes
// for one array.
inline constexpr const char* kTextTooLong = "the text of one result column of a batch passed 2 GiB";

// Module initialisation.
inline constexpr const char* kSubinterpreters = "tavexec does not support sub-interpreters";
inline constexpr const char* kClassInitFailed = "An error occurred while initializing class ";
// refuse_construction appends the type's name, or <unknown> when the name cannot be read, hence
// the trailing space.
inline constexpr const char* kNoConstructor = "No constructor defined for ";

}  // namespace tavexec::msg
