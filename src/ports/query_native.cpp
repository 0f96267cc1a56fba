// The query native. An object target answers its changed fields; file, url,
// block and port targets need the port natives, which this build lacks.
#include "core/natives.h"
#include "core/error.h"
#include "core/types/handlers.h"

// Slots: target, /clear.
ZV_NATIVE(query) {
    (void)position;
    if (is_type(args, T_OBJECT)) return query_object(args, ref(args, 1));
    Value word;
    init_word_cell(&word, intern_word("query"));
    raise_error_1(ERR_NOT_HERE, &word);
}
