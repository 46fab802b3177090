/*
 * Evaluates an expression in a single pass by recursive descent, without building a tree. get_expr
 * starts the parser at sum, which calls logic, then product, unary and primary, each level binding
 * tighter than the one before; a parenthesis leads from primary back to sum. All levels share the
 * read position pch_ and pass values up through a pointer. The first failure stores its message
 * and returns false through every level, and get_expr prints it.
 */
#include "dm/monitor/monitor_expr.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "dm/monitor/monitor.h"
#include "dm/monitor/monitor_registers.h"

namespace {

// Deep enough for any expression typed by hand, shallow enough for the
// stack whatever the line holds.
constexpr int max_depth = 64;

class expr_parser {
public:
    explicit expr_parser(const char *p) : pch_(p) {}
    const char *pos() const { return pch_; }
    // Null until a parse has failed, so it is meant to be read only after sum returned false.
    const char *error() const { return error_; }

    bool sum(int64_t *v)
    {
        if (!logic(v))
            return false;
        // Looping here groups from the left, so 10-3-2 gives 5 and not 9. The arithmetic is done
        // unsigned because signed overflow is undefined; 0x7fffffffffffffff+1 wraps to the lowest
        // negative value.
        while (*pch_ == '+' || *pch_ == '-') {
            char op = *pch_;
            next();
            int64_t r;
            if (!logic(&r))
                return false;
            *v = op == '+' ? int64_t(uint64_t(*v) + uint64_t(r)) : int64_t(uint64_t(*v) - uint64_t(r));
        }
        return true;
    }

private:
    // Between tokens this rests on a character that is not white space. get_expr skips the leading
    // space, and next, reg and number skip what follows a token, so the levels can test *pch_
    // directly.
    const char *pch_;
    const char *error_ = nullptr;
    // Counts the unary calls now active. Signs and parentheses both recurse through unary, so this
    // one counter bounds all the recursion.
    int depth_ = 0;

    bool fail(const char *msg)
    {
        error_ = msg;
        return false;
    }

    void skip_space()
    {
        while (isspace(uint8_t(*pch_)))
            pch_++;
    }

    // Steps over one character and the space after it, but never past the end of the string.
    void next()
    {
        if (*pch_) {
            pch_++;
            skip_space();
        }
    }

    // The bit operators bind tighter than + and -, unlike in C: 4+1&1 is 4+(1&1), which gives 5,
    // where C would give 1.
    bool logic(int64_t *v)
    {
        if (!product(v))
            return false;
        while (*pch_ == '&' || *pch_ == '|' || *pch_ == '^') {
            char op = *pch_;
            next();
            int64_t r;
            if (!product(&r))
                return false;
            *v = op == '&' ? (*v & r) : op == '|' ? (*v | r) : (*v ^ r);
        }
        return true;
    }

    bool product(int64_t *v)
    {
        if (!unary(v))
            return false;
        while (*pch_ == '*' || *pch_ == '/' || *pch_ == '%') {
            char op = *pch_;
            next();
            int64_t r;
            if (!unary(&r))
                return false;
            if (op == '*') {
                *v = int64_t(uint64_t(*v) * uint64_t(r));
                continue;
            }
            // Division by zero is undefined and traps on x86, so it has to be caught before either
            // quotient is formed.
            if (r == 0)
                return fail("division by zero");
            // The one quotient that does not fit wraps as the hardware would.
            if (r == -1)
                *v = op == '/' ? int64_t(0 - uint64_t(*v)) : 0;
            else
                *v = op == '/' ? *v / r : *v % r;
        }
        return true;
    }

    bool unary(int64_t *v)
    {
        // A number inside 63 parentheses is at depth 64 and passes; one more pair fails. The
        // failing path leaves depth_ raised, which does not matter because an error ends the whole
        // parse.
        if (++depth_ > max_depth)
            return fail("expression too deeply nested");
        bool ok = primary(v);
        depth_--;
        return ok;
    }

    bool primary(int64_t *v)
    {
        switch (*pch_) {
        case '+':
            // A sign applies to another unary, so signs can be stacked, as in "-~1", and they bind
            // tighter than the operators of product.
            next();
            return unary(v);
        case '-':
            next();
            if (!unary(v))
                return false;
            *v = int64_t(0 - uint64_t(*v));
            return true;
        case '~':
            next();
            if (!unary(v))
                return false;
            *v = ~*v;
            return true;
        case '(':
            next();
            if (!sum(v))
                return false;
            if (*pch_ != ')')
                return fail("')' expected");
            next();
            return true;
        case '\'':
            // A plain step rather than next, which would skip the space in the constant ' '. The
            // value is that of the byte, so 'A' is 65.
            pch_++;
            if (*pch_ == '\0')
                return fail("character constant expected");
            *v = uint8_t(*pch_++);
            if (*pch_ != '\'')
                return fail("missing terminating ' character");
            next();
            return true;
        case '$':
            return reg(v);
        case '\0':
            return fail("unexpected end of expression");
        default:
            return number(v);
        }
    }

    bool reg(int64_t *v)
    {
        pch_++;
        char name[128];
        size_t n = 0;
        // At most 127 characters are taken, which leaves room for the terminator.
        while ((isalnum(uint8_t(*pch_)) || *pch_ == '_' || *pch_ == '.') && n < sizeof(name) - 1)
            name[n++] = *pch_++;
        name[n] = '\0';
        skip_space();
        const char *error;
        return monitor_register(name, v, &error) || fail(error);
    }

    // Base 0 reads 0x10 as 16 and 010 as 8. Parsing unsigned admits all 64-bit patterns, so
    // 0xffffffffffffffff becomes -1.
    bool number(int64_t *v)
    {
        char *end;
        *v = int64_t(strtoull(pch_, &end, 0));
        if (end == pch_)
            return fail("invalid char in expression");
        pch_ = end;
        skip_space();
        return true;
    }
};

}  // namespace

// The value and the position are written only on success. Parsing stops at the first character
// that can't continue the expression: "5 foo" yields 5 and leaves *pp at "foo".
int get_expr(int64_t *pval, const char **pp)
{
    const char *p = *pp;
    while (isspace(uint8_t(*p)))
        p++;
    expr_parser parser(p);
    int64_t v = 0;
    if (!parser.sum(&v)) {
        term_printf("%s\n", parser.error());
        return -1;
    }
    *pval = v;
    *pp = parser.pos();
    return 0;
}
