/*
 * Looks the installed rule up once and gives that one result to both the no-rule note and
 * udevRuleAdvice(), so the two cannot disagree.
 */
#include "AccessHint.h"

#include "UdevRule.h"

namespace brenvo {

std::string accessDeniedHint(const std::string& node)
{
    const UdevRuleLocation rule = findInstalledUdevRule();
    std::string text = "access to " + (node.empty() ? std::string("the board's device node") : node) +
                       " was denied; ";
    if (rule.path.empty())
        text += "no udev rule for the board is installed; ";
    return text + udevRuleAdvice(rule);
}

}  // namespace brenvo
