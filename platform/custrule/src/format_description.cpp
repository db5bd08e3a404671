/*
** What a rule may hold and the preview of its format (custrule_format.h),
** for the runtime view and through it the admin page. The placeholders, the
** presets and the preview come from the definitions the engine's config is
** written from (engine_config.cpp); the limits are those the rules layer and
** the store enforce (rule_limits.h); the share's budget is the engine
** settings' (engine_identity.h).
*/
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "engine_config.h"
#include "engine_identity.h"
#include "qarn/custrule_format.h"
#include "rule_limits.h"

int QARNCustomizedRuleDescribe(QARNCustomizedRuleDescription& description) {
    try {
        using namespace qarn_rules;
        QARNCustomizedRuleDescription d;
        d.nameMinLength = kNameMinLength;
        d.nameMaxLength = kNameMaxLength;
        d.namePattern = "^[" + NameBracket() + "]{" + std::to_string(kNameMinLength) + "," +
                        std::to_string(kNameMaxLength) + "}$";
        d.nameCharacters = NameCharactersInWords();
        d.protocols.assign(std::begin(kProtocols), std::end(kProtocols));
        d.portMin = kPortMin;
        d.portMax = kPortMax;
        d.formatMaxBytes = static_cast<int>(kFormatMaxBytes);
        d.placeholders = qarn_engine::PlaceholderTerms();
        d.presets = qarn_engine::PresetTerms();
        d.shareBudget = qarn_engine::Settings().shareBudget;
        description = std::move(d);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

int QARNCustomizedRuleFormatPreview(const std::string& format, const std::string& ruleName,
                                    const QARNCustomizedRuleSample& sample, std::string& line) {
    try {
        std::string text;
        if (!qarn_engine::RenderSample(format, ruleName, sample, text)) return -1;
        // Every line ends with the newline the template writes last.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        line = std::move(text);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}
