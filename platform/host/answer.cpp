// The answer objects of the host and their one-line JSON text, as the
// command line prints them and the HTTP front end sends them.
#include "answer.h"

#include <json/writer.h>

#include <memory>
#include <ostream>
#include <streambuf>

namespace qarnhost {

Json::Value ErrorAnswer(int code) {
    Json::Value answer;
    answer["success"] = false;
    answer["error"]["code"] = code;
    answer["error"]["data"] = Json::Value();
    return answer;
}

namespace {

// Appends what a stream writes to a string that the caller names, so that an
// answer is written once, into the string that is sent, and not copied out
// of a stream's own buffer afterwards.
class StringSink : public std::streambuf {
public:
    void Target(std::string* out) { out_ = out; }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        out_->append(text, static_cast<std::string::size_type>(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            out_->push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

private:
    std::string* out_ = nullptr;
};

// Setting up a writer costs more than writing a short answer does, so each
// thread keeps one writer and one stream; one of each per thread because
// both keep state while writing. Text is written as the UTF-8 it is: the
// framework's reader takes in only well-formed UTF-8, so what was stored is
// answered byte for byte (only quotes, backslashes and control characters
// are escaped).
struct LineWriter {
    std::unique_ptr<Json::StreamWriter> writer;
    StringSink sink;
    std::ostream out{&sink};

    LineWriter() {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        writer.reset(builder.newStreamWriter());
    }
};

}  // namespace

std::string ToLine(const Json::Value& value) {
    static thread_local LineWriter line;
    std::string text;
    line.sink.Target(&text);
    line.out.clear();
    line.writer->write(value, &line.out);
    line.sink.Target(nullptr);
    return text;
}

}  // namespace qarnhost
