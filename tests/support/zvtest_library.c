/* A small shared library for the routine! and callback tests. */
#include <stddef.h>
#include <string.h>

struct point { int x; int y; };
/* The double forces padding: where it aligns to 8 bytes, b sits at 8, c at 16 and the size is 24,
   not 11. */
struct mixed { char a; double b; short c; };
struct nested { struct point* p; int c; };

int add_ints(int a, int b) { return a + b; }
char char_200(void) { return (char)200; }
short short_low(int n) { return (short)n; }
double scale(double x, float f) { return x * f; }
int char_code(char c) { return (unsigned char)c; }
int point_sum(const struct point* p) { return p ? p->x + p->y : -1; }
struct point* make_point(int x, int y) {
    /* Static storage keeps the point alive after the return, but the next call overwrites it, so a
       caller must neither free it nor hold two results at once. */
    static struct point kept;
    kept.x = x;
    kept.y = y;
    return &kept;
}
int mixed_size(void) { return (int)sizeof(struct mixed); }
int mixed_offset_c(void) { return (int)offsetof(struct mixed, c); }
double mixed_b(const struct mixed* m) { return m->b; }
int nested_sum(const struct nested* n) { return n->p->x + n->p->y + n->c; }
const char* greet(void) { return "hello from C"; }
const char* null_text(void) { return NULL; }
/* Writes exactly six bytes and no ending zero, so the caller supplies the room and the length. */
void fill_text(char* buffer) { memcpy(buffer, "filled", 6); }
int call_twice(int (*f)(int), int x) { return f(f(x)); }
double apply_double(double (*f)(double, int), double x) { return f(x, 2); }
int text_callback(int (*f)(const char*, char), const char* s) { return f(s, 'z'); }
int struct_callback(int (*f)(struct point*), int x, int y) {
    struct point p = {x, y};
    return f(&p);
}
