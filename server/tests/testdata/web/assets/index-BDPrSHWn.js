const s = "a\"b\\c??=";
console.log(s, `\x41${1}`);
