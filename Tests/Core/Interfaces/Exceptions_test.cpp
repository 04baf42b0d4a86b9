/*
 * Checks what an exception carries from its throw site to a handler: its type, its attached items
 * and the file, line and function of the throw. Small throwing functions raise one known
 * exception, and the tests either ask CaughtAs which handlers take it or catch it and read the
 * items with boost::get_error_info, which gives null for an item that is not attached. The
 * framework's own types keep description and stack as items, while the standard types carry the
 * stack inside their what() text. Where an exact what() text is compared, ScopedEmptyCallStack
 * takes the stack out of it.
 */
#include "Core/Interfaces/Exceptions.h"

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Tests/Core/Interfaces/CallStackSeam.h"

namespace Yoruna {
namespace {

// The lines of the diagnostic text that show attached items ("[Tag] = value").
std::string ItemLines(const boost::exception& e) {
    std::istringstream text(boost::diagnostic_information(e));
    std::string line;
    std::string items;
    while (std::getline(text, line)) {
        if (!line.empty() && line[0] == '[') {
            // getline drops the line feed, so it is put back. Callers can then search for a value
            // together with its line end.
            items += line + "\n";
        }
    }
    return items;
}

// Two tests look for this function's name in the recorded stack and function texts, so renaming it
// means changing them too.
void ThrowDecoderException() {
    YORUNA_THROW(Proc::DecoderException() << TagDescription("Decoder is not created."));
}

TEST(FrameworkException, DescriptionTravelsOnlyAsItem) {
    try {
        ThrowDecoderException();
        // FAIL() ends the test. Without it, a call that returned normally would skip the handler
        // and pass.
        FAIL() << "nothing thrown";
    } catch (const Proc::DecoderException& e) {
        EXPECT_EQ(nullptr, std::strstr(e.what(), "Decoder is not created."));
        const std::string* description = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(nullptr, description);
        EXPECT_EQ("Decoder is not created.", *description);
        // The throw expression attaches only a description, so the stack has to be added by the
        // macro or by the exception itself.
        const std::string* stack = boost::get_error_info<TagCallStack>(e);
        ASSERT_NE(nullptr, stack);
        EXPECT_NE(std::string::npos, stack->find("ThrowDecoderException"));
        EXPECT_NE(std::string::npos,
                  boost::diagnostic_information(e).find("Decoder is not created."));
    }
}

TEST(FrameworkException, ThrowRecordsRepositoryRelativeLocation) {
    try {
        ThrowDecoderException();
        FAIL() << "nothing thrown";
    } catch (const boost::exception& e) {
        // The item's value is itself a const char*, hence the pointer to a pointer. It points into
        // the exception and is used only inside this handler.
        const char* const* file = boost::get_error_info<boost::throw_file>(e);
        const int* line = boost::get_error_info<boost::throw_line>(e);
        const char* const* function = boost::get_error_info<boost::throw_function>(e);
        ASSERT_NE(nullptr, file);
        ASSERT_NE(nullptr, line);
        ASSERT_NE(nullptr, function);
        // The whole path is compared, so an absolute build path in the item would fail here.
        EXPECT_STREQ("Tests/Core/Interfaces/Exceptions_test.cpp", *file);
        EXPECT_GT(*line, 0);
        EXPECT_NE(nullptr, std::strstr(*function, "ThrowDecoderException"));
    }
}

// Whether `thrower` throws something that a handler of Catch takes.
template <class Catch>
bool CaughtAs(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (const Catch&) {
        // Handlers are tried in order, so the catch-all below sees only what this one refused.
        return true;
    } catch (...) {
        return false;
    }
    // Reached when thrower returns normally. False therefore means either another type or no
    // exception.
    return false;
}

// A handler for a base takes the exception only if that base is public and unambiguous, so a
// second, non-virtual copy of std::exception among the bases would make its check fail. The last
// two checks name types outside the decoder exception's own line of bases.
TEST(FrameworkException, DecoderExceptionIsCaughtByEveryBase) {
    EXPECT_TRUE(CaughtAs<Proc::DecoderException>(ThrowDecoderException));
    EXPECT_TRUE(CaughtAs<Proc::ProcException>(ThrowDecoderException));
    EXPECT_TRUE(CaughtAs<Yoruna::Exception>(ThrowDecoderException));
    EXPECT_TRUE(CaughtAs<std::exception>(ThrowDecoderException));
    EXPECT_TRUE(CaughtAs<boost::exception>(ThrowDecoderException));
    EXPECT_FALSE(CaughtAs<Core::CoreException>(ThrowDecoderException));
    EXPECT_FALSE(CaughtAs<Proc::FilterException>(ThrowDecoderException));
}

TEST(FrameworkException, CopiedWithExactTypeAndItems) {
    boost::exception_ptr copy;
    try {
        ThrowDecoderException();
    } catch (...) {
        // The pointer keeps the exception usable after this handler has ended.
        copy = boost::current_exception();
    }
    // rethrow_exception must not be given an empty pointer, so the test stops here if nothing was
    // captured.
    ASSERT_TRUE(copy);
    try {
        boost::rethrow_exception(copy);
    } catch (const Proc::DecoderException& e) {
        const std::string* description = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(nullptr, description);
        EXPECT_EQ("Decoder is not created.", *description);
    } catch (...) {
        FAIL() << "the copy lost its type";
    }
}

// The host's enumerations read as plain integers in the diagnostic text, never as names.
TEST(FrameworkException, EnumerationItemsReadAsNumbers) {
    // Each expected text leaves out the start of its line, so the names qualifying the tag do not
    // matter. The closing line feed pins the end of the number: "= 1" followed by a line feed
    // cannot match "= 10".
    const struct {
        std::function<void()> thrower;
        const char* line;
    } cases[] = {
        {[] {
             YORUNA_THROW(Proc::DecoderException()
                          << TagDescription("Media type of input stream is incompatible with "
                                            "audio decoder.")
                          << Proc::TagMediaType(MEDIA_TYPE_VIDEO));
         },
         "TagMediaType_*] = 1\n"},
        {[] { YORUNA_THROW(Proc::DecoderException() << Proc::TagMediaType(MEDIA_TYPE_SUBTITLE)); },
         "TagMediaType_*] = 4\n"},
        {[] {
             YORUNA_THROW(Core::MethodIsNotApplicable()
                          << Core::PropertyException::TagPropertyName("Settings")
                          << Core::PropertyException::TagPropertyType(PROPERTY_TYPE_CONTAINER)
                          << Core::PropertyException::TagMethodName("SetChildT"));
         },
         "TagPropertyType_*] = 6\n"},
    };
    for (const auto& c : cases) {
        try {
            c.thrower();
            // Unlike FAIL(), ADD_FAILURE() does not return, so the remaining cases still run.
            ADD_FAILURE() << "nothing thrown";
        } catch (const boost::exception& e) {
            const std::string items = ItemLines(e);
            EXPECT_NE(std::string::npos, items.find(c.line)) << items;
        }
    }
}

TEST(FrameworkException, MemoryExceptionCutsDescriptionAtZeroByte) {
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and leave nothing to cut: 18 characters, the zero byte and 7 more make 26.
    const std::string description("Unable to allocate\0 memory", 26);
    try {
        YORUNA_THROW(Core::MemoryException(description, 1024));
    } catch (const Core::MemoryException& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        const int* blockSize = boost::get_error_info<Core::MemoryException::TagBlockSize>(e);
        ASSERT_NE(nullptr, text);
        ASSERT_NE(nullptr, blockSize);
        EXPECT_EQ("Unable to allocate", *text);
        EXPECT_EQ(1024, *blockSize);
        EXPECT_NE(nullptr, boost::get_error_info<TagCallStack>(e));
        EXPECT_NE(std::string::npos, ItemLines(e).find("TagBlockSize_*] = 1024\n"));
    }
}

TEST(StandardError, AddStackAppendsLineFeedAndStack) {
    const std::logic_error withStack = AddStack(std::logic_error("m_codec->channels = 0"));
    const std::string what = withStack.what();
    const std::string head = "m_codec->channels = 0\n";
    // Strictly longer than the head, so some stack text has to follow the line feed.
    ASSERT_GT(what.size(), head.size());
    EXPECT_EQ(head, what.substr(0, head.size()));
    // The test framework builds the name of the test's class from the test name, so that name
    // shows up in the stack of a call made here.
    EXPECT_NE(std::string::npos, what.find("AddStackAppendsLineFeedAndStack"));
}

TEST(StandardError, AddStackWithEmptyStackEndsInLineFeed) {
    // Lives to the end of the test, so both AddStack calls below see the empty stack.
    Yoruna::Test::ScopedEmptyCallStack emptyStack;
    EXPECT_STREQ("This method should not be called\n",
                 AddStack(std::logic_error("This method should not be called")).what());
    const std::invalid_argument derived = AddStack(std::invalid_argument("parentStream is NULL."));
    EXPECT_STREQ("parentStream is NULL.\n", derived.what());
}

void ThrowInvalidArgument() {
    YORUNA_THROW_STD(std::invalid_argument("parentStream is NULL."));
}

TEST(StandardError, ThrownAsItsOwnTypeWithLocationAndNoItems) {
    EXPECT_TRUE(CaughtAs<std::invalid_argument>(ThrowInvalidArgument));
    EXPECT_TRUE(CaughtAs<std::logic_error>(ThrowInvalidArgument));
    EXPECT_FALSE(CaughtAs<Yoruna::Exception>(ThrowInvalidArgument));
    try {
        ThrowInvalidArgument();
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_EQ(0u, what.find("parentStream is NULL.\n"));
        // std::invalid_argument has no boost::exception base, so only a cast at run time can find
        // the one that the thrown object was given beside it.
        const boost::exception* located = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(nullptr, located);
        const char* const* file = boost::get_error_info<boost::throw_file>(*located);
        ASSERT_NE(nullptr, file);
        EXPECT_STREQ("Tests/Core/Interfaces/Exceptions_test.cpp", *file);
        EXPECT_NE(nullptr, boost::get_error_info<boost::throw_line>(*located));
        // The location is present, yet the diagnostic text does not show it as a "[Tag]" line, so
        // no item lines remain.
        EXPECT_EQ("", ItemLines(*located));
        EXPECT_EQ(nullptr, boost::get_error_info<TagCallStack>(*located));
    }
}

}  // namespace
}  // namespace Yoruna
