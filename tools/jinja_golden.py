#!/usr/bin/python3
"""Renders the template corpus with the reference engine and writes tests/data/jinja/golden.json.

Run with the system interpreter that has python3-jinja2:  /usr/bin/python3 tools/jinja_golden.py
Each case names an environment, a template (inline or a file under tests/data/jinja/chat) and a
context, and records the rendered text, the error category, or the undeclared names.
"""
import json
import pathlib

import jinja2
from jinja2 import meta, nodes
from jinja2.ext import Extension
from jinja2.sandbox import ImmutableSandboxedEnvironment, SandboxedEnvironment

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data" / "jinja"

BLACKLISTED_FILTERS = ["attr", "escape", "forceescape", "safe", "tojson", "xmlattr"]
SAFE_GLOBALS = {"range": range, "len": len, "enumerate": enumerate, "zip": zip, "max": max, "min": min,
                "sum": sum, "abs": abs, "round": round}


class RaisedError(Exception):
    pass


def raise_exception(message):
    raise RaisedError(message)


def chat_tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


class GenerationBlock(Extension):
    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        return nodes.CallBlock(self.call_method("_passthrough"), [], [], body).set_lineno(lineno)

    def _passthrough(self, caller):
        return caller()


def make_env(env_def):
    if env_def == "default":
        return SandboxedEnvironment()
    if env_def == "strict":
        return SandboxedEnvironment(undefined=jinja2.StrictUndefined)
    if env_def == "restricted":
        env = SandboxedEnvironment(variable_start_string="{", variable_end_string="}", autoescape=False,
                                   enable_async=False)
        env.filters = {k: v for k, v in env.filters.items() if k not in BLACKLISTED_FILTERS}
        env.globals = SAFE_GLOBALS
        return env
    if env_def == "chat":
        env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                            extensions=[GenerationBlock, "jinja2.ext.loopcontrols"])
        env.filters["tojson"] = chat_tojson
        env.globals["raise_exception"] = raise_exception
        return env
    if isinstance(env_def, dict):
        return SandboxedEnvironment(**env_def)
    raise ValueError(env_def)


def category(exc):
    if isinstance(exc, jinja2.TemplateSyntaxError) and not isinstance(exc, jinja2.TemplateAssertionError):
        return "syntax"
    if isinstance(exc, jinja2.exceptions.SecurityError):
        return "security"
    if isinstance(exc, jinja2.UndefinedError):
        return "undefined"
    if isinstance(exc, RaisedError):
        return "raised"
    return "error"


def C(name, template, context=None, env="default", keys=False):
    return {"name": name, "env": env, "template": template, "context": context or {}, "keys": keys}


MESSAGES = [
    {"role": "system", "content": "You are terse."},
    {"role": "user", "content": "Hello"},
    {"role": "assistant", "content": "  Hi there!  "},
    {"role": "user", "content": "Weather in Paris?"},
]
TOOLS = [{"type": "function", "function": {"name": "get_weather", "description": "Current weather",
                                            "parameters": {"type": "object", "properties": {
                                                "city": {"type": "string", "description": "Ville / city"}},
                                                "required": ["city"]}}}]
TOOL_TURNS = [
    {"role": "user", "content": "Weather in Zürich?"},
    {"role": "assistant", "content": "", "tool_calls": [
        {"id": "call12345", "type": "function",
         "function": {"name": "get_weather", "arguments": {"city": "Zürich", "unit": "c"}}}]},
    {"role": "tool", "tool_call_id": "call12345", "content": "{\"temp\": 21.5}"},
    {"role": "assistant", "content": "<think>warm</think>\n\nIt is 21.5 °C."},
]
SPECIAL = {"bos_token": "<s>", "eos_token": "</s>"}


def chat(name, file, messages, gen=False, **extra):
    ctx = dict(SPECIAL, messages=messages, add_generation_prompt=gen, **extra)
    return {"name": name, "env": "chat", "file": file, "context": ctx, "keys": False}


CASES = [
    # Printing values in the dynamic language's forms.
    C("print_scalars", "{{ 1 }}|{{ 1.0 }}|{{ 1.5e20 }}|{{ 0.0001 }}|{{ 1e-5 }}|{{ -0.5 }}|{{ true }}|{{ none }}|{{ 'x' }}"),
    C("print_containers", "{{ [1, 'a', none, true, 2.5] }}|{{ {'k': 'v', 'n': [1]} }}|{{ (1,) }}|{{ (1, 'b') }}|{{ [] }}|{{ {} }}"),
    C("print_quotes", "{{ [\"it's\", 'say \"hi\"', 'both \\' \"', 'tab\\there', 'nl\\n'] }}"),
    C("print_context", "{{ data }}|{{ data.items_ }}|{{ flag }}|{{ n }}|{{ f }}",
      {"data": {"a": 1, "b": [True, None, "x"], "items_": {"z": 0.1}}, "flag": False, "n": -3, "f": 2.0}),
    C("print_tuple_expr", "{{ 1, 2 }}"),
    C("print_undefined", "[{{ missing }}][{{ missing|default('d') }}][{{ none.attr }}]"),
    # Literals and operators.
    C("arith", "{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 2 ** 3 ** 2 }}"),
    C("arith_mixed", "{{ 1 + 1.5 }} {{ true + 1 }} {{ 'ab' + 'cd' }} {{ 'ab' * 3 }} {{ [1] * 2 }} {{ [1] + [2] }} {{ 3 * 'x' }} {{ -2 * 'x' }}"),
    C("unary", "{{ -x }} {{ +x }} {{ - - x }} {{ -x|abs }} {{ not x }} {{ not not x }}", {"x": 4}),
    C("concat", "{{ 'a' ~ 1 ~ none ~ true ~ [1] ~ missing }}"),
    C("compare", "{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ [1,2] == [1,2] }} {{ (1,2) == [1,2] }} {{ 'b' >= 'a' }} {{ 2 <= 2 }} {{ {'a':1} == {'a':1} }}"),
    C("membership", "{{ 'a' in 'cat' }} {{ 2 in [1,2] }} {{ 'k' in {'k': 1} }} {{ 3 not in [1] }} {{ 'x' not in 'abc' }}"),
    C("logic", "{{ 0 or 'b' }} {{ 1 and 'c' }} {{ '' and 'x' }} {{ none or [] }} {{ true and not false }} {{ x if x else 'no' }} {{ 'y' if false }}|",
      {"x": 0}),
    C("condexpr_chain", "{% for i in range(4) %}{{ 'zero' if i == 0 else 'one' if i == 1 else 'many' }},{% endfor %}"),
    C("literals", "{{ 1_000 }} {{ 0.5 }} {{ 'a' 'b' }} {{ True }} {{ False }} {{ None }} {{ [1, 2,] }} {{ {'a': 1,} }} {{ \"d\\x41\\u00e9\" }}"),
    C("string_escapes", "{{ 'a\\\\b' }}|{{ 'q\\'s' }}|{{ \"tab[\\t]\" }}"),
    # Access.
    C("attr_item", "{{ u.name }} {{ u['name'] }} {{ u.tags[0] }} {{ u.tags[-1] }} {{ u.tags.1 }} {{ u.missing }}|{{ u.tags[5] }}|",
      {"u": {"name": "Ann", "tags": ["a", "b", "c"]}}),
    C("dict_method_shadow", "{{ d.items()|list }} {{ d['items'] }} {{ d.keys()|list }} {{ d.values()|list }} {{ d.get('x') }} {{ d.get('q', 'dflt') }} {{ d.get('q') }}",
      {"d": {"items": 5, "x": 1}}),
    C("slicing", "{{ s[1:3] }} {{ s[::-1] }} {{ s[-2:] }} {{ l[1:] }} {{ l[:-1] }} {{ l[::2] }} {{ l[5:] }} {{ s[:0] }} {{ l[-10:2] }}",
      {"s": "héllo", "l": [1, 2, 3, 4]}),
    C("string_index_unicode", "{{ s[1] }} {{ s|length }} {{ s|reverse }} {{ s|list }}", {"s": "aé😀"}),
    # Statements.
    C("if_elif_else", "{% for n in [0, 1, 2, 3] %}{% if n == 0 %}zero{% elif n == 1 %}one{% elif n == 2 %}two{% else %}other{% endif %} {% endfor %}"),
    C("for_else", "{% for x in [] %}{{ x }}{% else %}empty{% endfor %}|{% for x in [1] %}{{ x }}{% else %}empty{% endfor %}|{% for x in missing %}{{ x }}{% else %}none{% endfor %}"),
    C("loop_vars", "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.previtem|default('-') }}{{ loop.nextitem|default('-') }}{{ loop.cycle('o', 'e') }};{% endfor %}"),
    C("loop_filter", "{% for x in range(10) if x is odd %}{{ x }}:{{ loop.index }}/{{ loop.length }} {% endfor %}"),
    C("loop_unpack", "{% for k, v in d|dictsort %}{{ k }}={{ v }};{% endfor %}{% for a, b in [(1, 2), (3, 4)] %}{{ a + b }}{% endfor %}",
      {"d": {"b": 2, "a": 1, "C": 3}}),
    C("loop_nested", "{% for row in rows %}{% for c in row %}{{ loop.depth }}{{ c }}{% endfor %}|{{ loop.index }}{% endfor %}",
      {"rows": [[1, 2], [3]]}),
    C("loop_dict_iter", "{% for k in d %}{{ k }}{% endfor %} {% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}",
      {"d": {"x": 1, "y": 2}}),
    C("loop_changed", "{% for x in [1, 1, 2, 2, 1] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}"),
    C("loop_recursive", "{% for item in tree recursive %}<{{ item.name }}{% if item.children %}:{{ loop(item.children) }}{% endif %}>{% endfor %}",
      {"tree": [{"name": "a", "children": [{"name": "b", "children": []}, {"name": "c"}]}, {"name": "d"}]}),
    C("set_scoping", "{% set x = 1 %}{% for i in [1, 2] %}{% set x = x + i %}{{ x }}{% endfor %}|{{ x }}"),
    C("set_tuple", "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set c = [3, 4] %}{% set d, e = c %}{{ d + e }}"),
    C("set_block", "{% set t %}Hello {{ name }}!{% endset %}[{{ t }}]{% set u | upper %}shout {{ name }}{% endset %}[{{ u }}]", {"name": "Bo"}),
    C("namespace", "{% set ns = namespace(count=0, found=false) %}{% for x in [3, 5, 8] %}{% if x > 4 %}{% set ns.count = ns.count + 1 %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.count }} {{ ns.found }}"),
    C("namespace_print", "{% set ns = namespace(a=1) %}{{ ns }}"),
    C("macro_basic", "{% macro greet(name, greeting='Hello') %}{{ greeting }}, {{ name }}!{% endmacro %}{{ greet('Ann') }} {{ greet('Bob', 'Hi') }} {{ greet(greeting='Yo', name='Cy') }}"),
    C("macro_varargs", "{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k='v') }}"),
    C("macro_caller", "{% macro box(title) %}[{{ title }}: {{ caller() }}]{% endmacro %}{% call box('T') %}inside {{ 1 + 1 }}{% endcall %}"),
    C("macro_recursive", "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(6) }}"),
    C("macro_sees_outer", "{% set g = 'G' %}{% macro m() %}{{ g }}{{ later }}{% endmacro %}{% set later = 'L' %}{{ m() }}"),
    C("filter_block", "{% filter upper %}hello {{ name }}{% endfilter %}", {"name": "x"}),
    C("with_block", "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]"),
    C("raw_block", "{% raw %}{{ not rendered }} {% if %}{% endraw %}|{%- raw -%}  spaced  {%- endraw -%}|"),
    C("comments", "a{# comment #}b{#- trim -#}  c  {#- x #}d"),
    # Whitespace control and settings.
    C("ws_control", "a  {{- 'b' -}}  c\n  {%- if true -%}  d  {%- endif -%}\n e"),
    C("ws_plain_block", "<ul>\n  {% for x in [1, 2] %}\n  <li>{{ x }}</li>\n  {% endfor %}\n</ul>\n"),
    C("ws_trim", "<ul>\n  {% for x in [1, 2] %}\n  <li>{{ x }}</li>\n  {% endfor %}\n</ul>\n", env={"trim_blocks": True}),
    C("ws_lstrip", "<ul>\n  {% for x in [1, 2] %}\n  <li>{{ x }}</li>\n  {% endfor %}\n</ul>\n", env={"lstrip_blocks": True}),
    C("ws_trim_lstrip", "<ul>\n  {% for x in [1, 2] %}\n  <li>{{ x }}</li>\n  {% endfor %}\n</ul>\n  {# c #}\nend",
      env={"trim_blocks": True, "lstrip_blocks": True}),
    C("ws_plus_markers", "  {%+ if true %}x{% endif +%}\n  {%+ if true %}y{% endif %}\nz",
      env={"trim_blocks": True, "lstrip_blocks": True}),
    C("keep_trailing_newline", "line\n", env={"keep_trailing_newline": True}),
    C("drop_trailing_newline", "line\n\n"),
    C("newline_sequence", "a\nb\r\nc{{ '\\n' }}d\n", env={"newline_sequence": "\r\n", "keep_trailing_newline": True}),
    C("custom_delimiters", "<% for x in items %>[[ x ]]<% endfor %><# note #>",
      {"items": [1, 2]}, env={"block_start_string": "<%", "block_end_string": "%>", "variable_start_string": "[[",
                              "variable_end_string": "]]", "comment_start_string": "<#", "comment_end_string": "#>"}),
    C("line_statements", "# for x in items\n- {{ x }} ## note\n# endfor\ndone",
      {"items": ["a", "b"]}, env={"line_statement_prefix": "#", "line_comment_prefix": "##"}),
    C("line_statement_brackets", "  # set y = [1,\n  2]\n{{ y }}\n", env={"line_statement_prefix": "#"}),
    # Restricted environment: single braces, sanitised maps.
    C("restricted_basic", "Hello {name}! {% for i in items %}[{i}]{% endfor %} {len(items)} {{'a': 1}['a']}",
      {"name": "Bob", "items": [1, 2]}, env="restricted"),
    C("restricted_globals", "{range(3)|list} {sum([1, 2], 10)} {max(3, 9, 2)} {min([4, 2])} {abs(-2)} {round(2.5)} {round(3.5)} {round(2.675, 2)} {zip([1, 2], 'ab')|list} {enumerate('ab', 1)|list}",
      env="restricted"),
    C("restricted_no_tojson", "{x|tojson}", {"x": 1}, env="restricted"),
    C("restricted_removed_filter_unrendered", "{% if false %}{x|tojson}{% endif %}ok", {"x": 1}, env="restricted"),
    C("restricted_no_dict_global", "{dict(a=1)}", env="restricted"),
    # Filters.
    C("filters_text", "{{ ' Hi There '|trim }}|{{ 'hello world'|title }}|{{ 'hELLO'|capitalize }}|{{ 'abc'|upper }}|{{ 'ABC'|lower }}|{{ 'a-b'|replace('-', '+') }}|{{ 'aaa'|replace('a', 'b', 2) }}|{{ 'xx--xx'|trim('x') }}"),
    C("filters_truncate", "{{ 'The quick brown fox jumps over'|truncate(15) }}|{{ 'The quick brown fox'|truncate(9, true) }}|{{ 'short'|truncate(10) }}|{{ 'abcdefghijklmnop'|truncate(10, false, '..', 0) }}"),
    C("filters_indent_center", "{{ 'a\\nb\\n\\nc'|indent(2) }}|{{ 'a\\nb'|indent(2, true) }}|{{ 'a\\n\\nb'|indent('> ', blank=true) }}|{{ 'x'|center(5) }}|{{ 'ab'|center(7) }}"),
    C("filters_format", "{{ '%s-%d-%.2f-%5s-%-4s|-%03d-%x-%r'|format('a', 3, 2.345, 'r', 'l', 7, 255, 'q') }} {{ '%(a)s!'|format(a=1) }} {{ '%s/%s' % (1, 2) }} {{ '%d%%' % 50 }}"),
    C("filters_lists", "{{ [3, 1, 2]|sort }} {{ ['b', 'A', 'c']|sort }} {{ ['b', 'A', 'c']|sort(case_sensitive=true) }} {{ [1, 2, 3]|reverse|list }} {{ [1, 2, 2, 'a', 'A']|unique|list }} {{ [1, 2, 3]|first }} {{ [1, 2, 3]|last }} {{ [1, 2, 3]|length }} {{ 'abc'|count }} {{ [1, 2, 3]|sum }} {{ [1, 5, 2]|max }} {{ [4, 2, 8]|min }}"),
    C("filters_join_map", "{{ users|map(attribute='name')|join(', ') }} {{ users|map(attribute='age')|sum }} {{ users|sum(attribute='age') }} {{ [1, 2]|map('string')|join('-') }} {{ users|map(attribute='x', default='?')|list }} {{ users|join('|', attribute='name') }}",
      {"users": [{"name": "a", "age": 3}, {"name": "b", "age": 4}]}),
    C("filters_select", "{{ range(10)|select('even')|list }} {{ range(10)|reject('divisibleby', 3)|list }} {{ [0, 1, '', 'a', none]|select|list }} {{ users|selectattr('admin')|map(attribute='name')|list }} {{ users|rejectattr('admin')|map(attribute='name')|list }} {{ users|selectattr('name', 'equalto', 'b')|list }} {{ users|selectattr('age', 'gt', 3)|map(attribute='name')|join }}",
      {"users": [{"name": "a", "admin": True, "age": 3}, {"name": "b", "admin": False, "age": 4}]}),
    C("filters_dict", "{{ d|dictsort }} {{ d|dictsort(by='value') }} {{ d|dictsort(reverse=true) }} {{ d|items|list }} {{ d|list }} {{ d|length }}",
      {"d": {"b": 1, "a": 3, "c": 2}}),
    C("filters_numbers", "{{ '42'|int }} {{ '3.9'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ '0x1F'|int(base=16) }} {{ 3.99|int }} {{ '2.5'|float }} {{ 'abc'|float }} {{ 2|float }} {{ 2.567|round(2) }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.1|round(method='ceil') }} {{ 2.9|round(0, 'floor') }} {{ -3|abs }} {{ 7|round }}"),
    C("filters_batch_slice", "{{ [1, 2, 3, 4, 5]|batch(2)|list }} {{ [1, 2, 3, 4, 5]|batch(2, 0)|list }} {{ [1, 2, 3, 4, 5]|slice(2)|list }} {{ [1, 2, 3, 4]|slice(3, 'x')|list }}"),
    C("filters_misc", "{{ 'one two  three'|wordcount }} {{ none|string }} {{ [1, 'a']|string }} {{ 1|string ~ 2 }} {{ ''|default('e', true) }} {{ 0|d('z') }} {{ false|default('f', boolean=true) }} {{ 'x'|list }}"),
    C("filters_tojson_default", "{{ d|tojson }} {{ [1, 'é', none]|tojson }} {{ d|tojson(indent=2) }}",
      {"d": {"b": "<&'>", "a": [1.5, True]}}),
    C("filters_escape", "{{ '<a href=\"x\">&\\'</a>'|e }} {{ '<b>'|safe }} {{ {'class': 'c x', 'id': none, 'data': '<'}|xmlattr }}"),
    C("filters_attr", "{{ d|attr('k') }}|{{ s|attr('upper') is callable }}", {"d": {"k": 1}, "s": "x"}),
    C("unknown_filter_in_branch", "{% if false %}{{ x|nosuchfilter }}{% endif %}ok"),
    # Tests.
    C("tests_types", "{{ 1 is number }}{{ 1.5 is float }}{{ 1 is integer }}{{ 'a' is string }}{{ {} is mapping }}{{ [] is sequence }}{{ 'a' is sequence }}{{ 1 is iterable }}{{ none is none }}{{ x is defined }}{{ y is undefined }}{{ true is boolean }}{{ range is callable }}",
      {"x": 1}),
    C("tests_values", "{{ 4 is even }}{{ 3 is odd }}{{ 9 is divisibleby 3 }}{{ 2 is equalto 2 }}{{ 'a' is eq 'a' }}{{ 3 is gt 2 }}{{ 3 is lt 2 }}{{ 2 is ge 2 }}{{ 'x' is in 'xyz' }}{{ 'abc' is lower }}{{ 'ABC' is upper }}{{ 1 is not none }}{{ true is true }}{{ 0 is false }}{{ 'upper' is filter }}{{ 'odd' is test }}"),
    # Methods.
    C("string_methods", "{{ '  x  '.strip() }}|{{ 'xxhixx'.strip('x') }}|{{ '  x'.lstrip() }}|{{ 'x  '.rstrip() }}|{{ 'a,b,,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'a b c'.split(' ', 1) }}|{{ 'abc'.startswith('ab') }}|{{ 'abc'.endswith(('x', 'c')) }}|{{ 'aXbX'.replace('X', '-') }}|{{ 'Hello'.upper() }}{{ 'Hello'.lower() }}|{{ 'hello world'.title() }}|{{ 'abcabc'.find('c') }}{{ 'abc'.find('z') }}|{{ 'abcabc'.count('b') }}|{{ '-'.join(['a', 'b']) }}|{{ '42'.isdigit() }}|{{ 'a\\nb'.splitlines() }}|{{ '7'.zfill(3) }}|{{ 'pre_x'.removeprefix('pre_') }}"),
    C("list_methods", "{{ l.index(2) }} {{ l.count(1) }}", {"l": [1, 2, 1]}),
    # Globals of the default environment.
    C("default_globals", "{{ range(5)|list }} {{ range(2, 10, 3)|list }} {{ range(5, 0, -2)|list }} {{ dict(a=1, b=2) }} {% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }} {% set j = joiner('+') %}{% for x in [1, 2, 3] %}{{ j() }}{{ x }}{% endfor %}"),
    # Undefined behaviour.
    C("strict_print", "{{ missing }}", env="strict"),
    C("strict_defined_test", "{{ missing is defined }} {{ missing|default('d') }}", env="strict"),
    C("strict_iterate", "{% for x in missing %}{% endfor %}", env="strict"),
    C("undefined_attr_of_undefined", "{{ missing.attr }}"),
    C("undefined_arith", "{{ missing + 1 }}"),
    C("undefined_iterate_default", "[{% for x in missing %}{{ x }}{% endfor %}]{{ missing|length }}{{ missing|list }}"),
    # Sandbox.
    C("sandbox_dunder", "{{ ''.__class__ }}"),
    C("sandbox_dunder_defined", "{{ ''.__class__ is defined }}"),
    C("sandbox_include", "{% include 'other.html' %}"),
    C("sandbox_import", "{% import 'macros.html' as m %}{{ m }}"),
    C("sandbox_extends", "{% extends 'base.html' %}"),
    C("sandbox_list_append_immutable", "{% set l = [1] %}{{ l.append(2) }}", env="chat"),
    C("sandbox_dict_update_immutable", "{% set d = {} %}{{ d.update({'a': 1}) }}", env="chat"),
    # Errors.
    C("err_unclosed_block", "{% if x %}yes"),
    C("err_unknown_tag", "{% frobnicate %}"),
    C("err_bad_expr", "{{ 1 + }}"),
    C("err_unclosed_var", "{{ x "),
    C("err_unclosed_comment", "{# x "),
    C("err_bad_bracket", "{{ (1, 2] }}"),
    C("err_endfor_mismatch", "{% for x in y %}{% endif %}"),
    C("err_assign_literal", "{% set 1 = 2 %}"),
    C("err_division", "{{ 1 / 0 }}"),
    C("err_type", "{{ 'a' + 1 }}"),
    C("err_unpack", "{% for a, b in [[1, 2, 3]] %}{% endfor %}"),
    C("err_ns_assign", "{% set x = 1 %}{% set x.y = 2 %}"),
    C("err_call_non_callable", "{{ x() }}", {"x": 1}),
    C("err_unknown_filter", "{{ 1|nosuchfilter }}"),
    C("err_macro_extra_args", "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}"),
    C("err_range_too_big_sandbox", "{{ range(200000)|length }}"),
    # More expressions and statements.
    C("precedence", "{{ -2 ** 2 }} {{ 'x' ~ 'y'|upper }} {{ not x is defined }} {{ 10 // 3 * 2 }} {{ 1 + 2 ~ 3 }} {{ 2 * 3 ** 2 }} {{ 1 if true else 2 if false }} {{ -x|abs }}",
      {"x": -3}),
    C("more_literals", "{{ {1: 'a', 2: 'b'}[1] }} {{ (1, 2) + (3,) }} {{ 1 in {} }} {{ [1, 2] < [1, 3] }} {{ 'abc'[::-1] }} {{ [1, 2, 3, 4, 5][-1:0:-2] }} {{ 'a' ~ 1.0 }} {{ 1e3 }} {{ 12.5e-1 }}"),
    C("call_star_args", "{% macro m(a, b, c=3) %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ m(*[1, 2]) }} {{ m(**{'a': 4, 'b': 5, 'c': 6}) }} {{ m(7, *[8]) }}"),
    C("macro_defaults_ref", "{% macro m(a, b=a * 2) %}{{ a }}-{{ b }}{% endmacro %}{{ m(3) }} {{ m(3, 1) }}"),
    C("macro_scope", "{% set x = 1 %}{% macro m() %}{% set x = 2 %}{{ x }}{% endmacro %}{{ m() }}{{ x }}"),
    C("macro_missing_arg", "{% macro m(a, b) %}[{{ a }}][{{ b }}]{% endmacro %}{{ m(1) }}"),
    C("call_block_args", "{% macro list_it(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}{% call(item) list_it([1, 2]) %}<{{ item }}>{% endcall %}"),
    C("filters_more", "{{ ['a', 'b']|map('upper')|join }} {{ users|sort(attribute='age')|map(attribute='name')|join }} {{ users|sort(attribute='age', reverse=true)|map(attribute='name')|join }} {{ users|selectattr('nick', 'defined')|map(attribute='name')|join }} {{ [none, 1]|reject('none')|list }} {{ users|min(attribute='age') }} {{ users|unique(attribute='age')|map(attribute='name')|join }} {{ range(3)|join(',') }} {{ [1, '2', 3.5]|map('int')|sum }}",
      {"users": [{"name": "b", "age": 3, "nick": "B"}, {"name": "a", "age": 2}, {"name": "c", "age": 3}]}),
    C("stable_sort_reverse", "{{ [('a', 1), ('b', 0), ('c', 1), ('d', 0)]|sort(attribute='1', reverse=true) }} {{ ['b', 'B', 'a', 'A']|sort }} {{ ['b', 'B', 'a', 'A']|sort(reverse=true) }}"),
    C("nested_data_access", "{{ messages[0].content[:5] }} {{ messages|selectattr('role', 'equalto', 'user')|map(attribute='content')|first }} {{ messages[-1]['role'] }} {{ (messages|last).content|length }}",
      {"messages": [{"role": "system", "content": "System prompt here"}, {"role": "user", "content": "Question?"}]}),
    C("undefined_in_conditions", "{% if missing %}a{% else %}b{% endif %}{% if missing is not defined %}c{% endif %}{{ missing == none }}{{ missing is none }}"),
    C("undefined_nested_attr", "{% if missing.x is defined %}y{% endif %}"),
    C("compare_none_error", "{{ none < 1 }}"),
    C("percent_in_chat", "{{ '%s has %d items' % (name, n) }} {{ '%5.1f|%-5d|%+d' % (3.14159, 42, 5) }}", {"name": "cart", "n": 3}),
    C("for_dict_items_unpack", "{% for k, v in {'x': 1, 'y': [2]}.items() %}{{ k }}={{ v }};{% endfor %}"),
    C("loop_in_loop_shadow", "{% for x in [1, 2] %}{% for x in ['a'] %}{{ x }}{% endfor %}{{ x }}{% endfor %}"),
    C("loop_break_continue", "{% for x in range(10) %}{% if x is odd %}{% continue %}{% endif %}{% if x > 6 %}{% break %}{% endif %}{{ x }}{% endfor %}", env="chat"),
    C("autoescape_on", "{{ '<b>' }} {{ x }} {{ 1 < 2 }}", {"x": "a&b"}, env={"autoescape": True}),
    C("ws_edge_cases", "  {%- if true %}a{% endif -%}  \n\n{{- 'b' }}  {#- c -#}  d\n", env={"trim_blocks": True}),
    C("ws_lstrip_raw_comment", "x\n    {% raw %}r{% endraw %}\n    {# c #}\n  {{ 'v' }}\n", env={"lstrip_blocks": True}),
    C("ws_lstrip_not_first_on_line", "a  {% if true %}b{% endif %}\n", env={"lstrip_blocks": True, "trim_blocks": True}),
    C("ws_trim_crlf", "a\r\n{% if true %}\r\nb\r\n{% endif %}\r\nc", env={"trim_blocks": True}),
    C("line_statement_trim", "%% for x in [1, 2]\n  item {{ x }}\n%% endfor\nend", env={"line_statement_prefix": "%%", "trim_blocks": True}),
    C("line_comment_only", "a ## gone\nb\n## whole line\nc", env={"line_comment_prefix": "##"}),
    C("chat_tojson_options", "{{ d|tojson }}|{{ d|tojson(indent=2) }}|{{ d|tojson(ensure_ascii=true) }}|{{ [1, [2, {}], []]|tojson(indent=1) }}|{{ d|tojson(separators=(',', ':')) }}",
      {"d": {"z": "é<", "a": [1, 2.0, None, False]}}, env="chat"),
    C("keys_nested_loops", "{% for a in as_ %}{% for b in a.bs %}{{ b }}{{ c }}{% endfor %}{{ b }}{% endfor %}", keys=True),
    C("keys_macro_and_call", "{% macro m(x, y=x) %}{{ x }}{{ y }}{{ z }}{% endmacro %}{% call(q) m(1) %}{{ q }}{{ r }}{% endcall %}{{ m }}", keys=True),
    C("keys_set_self_reference", "{% set items = items|default([]) %}{{ items }}", keys=True),
    C("keys_chat_template", "{% for message in messages %}{{ message.role }}{% endfor %}{% if add_generation_prompt %}{{ bos_token }}{% endif %}{{ raise_exception('x') }}", env="chat", keys=True),
    # Undeclared-variable analysis.
    C("keys_simple", "Hello {{ name }} and {{ other.attr }}", keys=True),
    C("keys_restricted", "Hello {name}! {% for i in items %}{i}{% endfor %} {len(items)}", env="restricted", keys=True),
    C("keys_restricted_default_delims", "Hello {name}", env={}, keys=True),
    C("keys_loop", "{% for k, v in pairs %}{{ k }}{{ v }}{{ loop.index }}{{ outer }}{% endfor %}{{ k }}", keys=True),
    C("keys_set_before_after", "{{ a }}{% set a = 1 %}{{ a }}{% set b = 2 %}{{ b }}", keys=True),
    C("keys_if_branches", "{% if c %}{% set x = 1 %}{% else %}{% set x = 2 %}{% endif %}{{ x }}", keys=True),
    C("keys_if_one_branch", "{% if c %}{% set y = 1 %}{% endif %}", keys=True),
    C("keys_if_preset", "{% set z = 0 %}{% if c %}{% set z = 1 %}{% endif %}{{ z }}", keys=True),
    C("keys_loop_no_leak", "{% for i in xs %}{% set inner = i %}{% endfor %}{{ inner }}", keys=True),
    C("keys_loop_later_set", "{% for i in xs %}{{ later }}{% endfor %}{% set later = 1 %}", keys=True),
    C("keys_macro", "{% macro m(a, b=dflt) %}{{ a }}{{ b }}{{ free }}{{ caller_var }}{% endmacro %}{{ m(arg) }}", keys=True),
    C("keys_macro_caller", "{% macro m() %}{{ caller() }}{{ varargs }}{% endmacro %}{% call m() %}{{ inside }}{% endcall %}", keys=True),
    C("keys_namespace", "{% set ns = namespace(a=1) %}{% set ns.a = val %}{% set other.b = 1 %}", keys=True),
    C("keys_globals_excluded", "{{ range(3) }}{{ namespace }}{{ dict }}{{ len }}", keys=True),
    C("keys_filters_tests", "{{ x|default(y)|join(sep) }}{{ z is divisibleby n }}", keys=True),
    C("keys_loop_test_and_else", "{% for i in xs if i > lim %}{{ i }}{% else %}{{ fallback }}{{ loop }}{% endfor %}", keys=True),
    C("keys_with_setblock", "{% with a = w %}{{ a }}{{ b }}{% endwith %}{% set blk %}{{ blk_in }}{% endset %}{% filter upper %}{{ f_in }}{% endfilter %}", keys=True),
    C("keys_elif", "{% if a %}{% set v = 1 %}{% elif b %}{% set v = 2 %}{% else %}{% set v = 3 %}{% endif %}{{ v }}", keys=True),
    C("keys_raw_and_comment", "{% raw %}{{ hidden }}{% endraw %}{# {{ alsohidden }} #}{{ shown }}", keys=True),
    C("keys_syntax_error", "{% for %}", keys=True),
    # Chat templates in the style of published models.
    chat("chat_alternating", "alternating.jinja", MESSAGES),
    chat("chat_alternating_no_system", "alternating.jinja", MESSAGES[1:3]),
    chat("chat_alternating_bad_roles", "alternating.jinja", [MESSAGES[1], MESSAGES[1]]),
    chat("chat_header_turns", "header_turns.jinja", MESSAGES, gen=True),
    chat("chat_header_turns_tools", "header_turns.jinja", TOOL_TURNS[:3], gen=True, tools=TOOLS, tools_in_user_message=False),
    chat("chat_header_turns_two_calls", "header_turns.jinja",
         [{"role": "assistant", "tool_calls": TOOL_TURNS[1]["tool_calls"] * 2}]),
    chat("chat_im_tools", "im_tools.jinja", TOOL_TURNS, gen=True, tools=TOOLS),
    chat("chat_im_plain", "im_tools.jinja", MESSAGES, gen=False),
    chat("chat_gemma_style", "gemma_style.jinja",
         MESSAGES[:3] + [{"role": "user", "content": [{"type": "image"}, {"type": "text", "text": " Describe. "}]}], gen=True),
    chat("chat_gemma_bad_content", "gemma_style.jinja", [{"role": "user", "content": 5}]),
    chat("chat_mistral_style", "mistral_style.jinja", MESSAGES, tools=TOOLS),
    chat("chat_mistral_tool_calls", "mistral_style.jinja", TOOL_TURNS[:3] + [{"role": "assistant", "content": "Warm."}]),
    chat("chat_mistral_bad_id", "mistral_style.jinja",
         [MESSAGES[1], {"role": "assistant", "tool_calls": [{"id": "x", "function": {"name": "f", "arguments": {}}}]}]),
    chat("chat_generation_block", "generation_block.jinja", MESSAGES * 3, gen=True),
    chat("chat_empty", "header_turns.jinja", [{"role": "user", "content": "only"}]),
]


def run_case(case):
    env = make_env(case["env"])
    if "file" in case:
        source = (DATA / "chat" / case["file"]).read_text(encoding="utf-8")
    else:
        source = case["template"]
    out = {k: v for k, v in case.items() if k != "template" or "file" not in case}
    out["template"] = source if "file" not in case else None
    try:
        if case["keys"]:
            out["expected_keys"] = sorted(meta.find_undeclared_variables(env.parse(source)))
        else:
            out["expected"] = env.from_string(source).render(**case["context"])
    except Exception as exc:  # noqa: BLE001 - every failure becomes an expected-error marker
        out["expected_error"] = category(exc)
    if out["template"] is None:
        del out["template"]
    return out


def main():
    names = [c["name"] for c in CASES]
    assert len(names) == len(set(names)), "duplicate case names"
    results = [run_case(c) for c in CASES]
    (DATA / "golden.json").write_text(json.dumps(results, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {len(results)} cases to {DATA / 'golden.json'}")


if __name__ == "__main__":
    main()
